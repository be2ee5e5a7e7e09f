#include "base/wait.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"

namespace base {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int fds[2]{-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int f : fds)
      if (f >= 0) ::close(f);
  }
  void closeWriter() {
    ::close(fds[1]);
    fds[1] = -1;
  }
};

TEST(WaitReadable, ReturnsOnDataAndOnHangUp) {
  Pipe p;
  ASSERT_EQ(::write(p.fds[1], "x", 1), 1);
  EXPECT_FALSE(WaitReadable(Context(), p.fds[0]));
  Pipe q;
  q.closeWriter();
  EXPECT_FALSE(WaitReadable(Context(), q.fds[0]));
}

TEST(WaitReadable, CancellationWakesItAtOnce) {
  Pipe p;
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  Error err = WaitReadable(ctx, p.fds[0]);
  auto took = std::chrono::steady_clock::now() - start;
  t.join();
  EXPECT_TRUE(is(err, Canceled));
  EXPECT_LT(took, 5s);
}

TEST(WaitReadable, DeadlineEndsIt) {
  Pipe p;
  auto [ctx, cancel] = Context::WithTimeout(Context(), 30ms);
  EXPECT_TRUE(is(WaitReadable(ctx, p.fds[0]), DeadlineExceeded));
  cancel();
}

}  // namespace
}  // namespace base
