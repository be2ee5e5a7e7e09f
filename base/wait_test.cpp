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

TEST(ReadyNow, DataOrHangUpButNotAnIdlePipe) {
  Pipe idle, busy, closed;
  ASSERT_EQ(::write(busy.fds[1], "x", 1), 1);
  closed.closeWriter();
  EXPECT_FALSE(ReadyNow(idle.fds[0]));
  EXPECT_TRUE(ReadyNow(busy.fds[0]));
  EXPECT_TRUE(ReadyNow(closed.fds[0]));
}

TEST(FdWaiter, MarksOnlyTheReadyDescriptors) {
  Pipe idle, busy;
  ASSERT_EQ(::write(busy.fds[1], "x", 1), 1);
  auto waiter = FdWaiter::Make(Context());
  ASSERT_TRUE(waiter.ok()) << waiter.error().message();
  WaitItem items[3] = {{idle.fds[0]}, {busy.fds[0]}, {idle.fds[1], true}};
  ASSERT_FALSE((*waiter)->wait(items));
  EXPECT_FALSE(items[0].ready);
  EXPECT_TRUE(items[1].ready);
  EXPECT_TRUE(items[2].ready);  // an empty pipe takes writes

  WaitItem reads[1] = {{busy.fds[0]}};
  ASSERT_FALSE((*waiter)->wait(reads));  // the same waiter, again
  EXPECT_TRUE(reads[0].ready);
}

TEST(FdWaiter, AnEndedContextEndsTheWait) {
  Pipe idle;
  auto [ctx, cancel] = Context::WithCancel(Context());
  auto waiter = FdWaiter::Make(ctx);
  ASSERT_TRUE(waiter.ok()) << waiter.error().message();
  cancel();
  WaitItem items[1] = {{idle.fds[0]}};
  EXPECT_TRUE(is((*waiter)->wait(items), Canceled));
  EXPECT_FALSE(items[0].ready);
}

}  // namespace
}  // namespace base
