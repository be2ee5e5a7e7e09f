// Waiting on Windows descriptors: pipes seen readable by their bytes or their
// writer's end, doorbells, and cancellation waking a wait at once.
#include "base/wait.h"

#include <io.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/doorbell.h"
#include "base/pipe.h"

namespace base {
namespace {

TEST(PipeWin32, ReadyByBytesOrByTheWritersEnd) {
  Fd r, w;
  ASSERT_EQ(OpenPipe(r, w), 0);
  EXPECT_FALSE(ReadyNow(r.get()));
  ASSERT_EQ(::_write(w.get(), "ab", 2), 2);
  EXPECT_TRUE(ReadyNow(r.get()));
  char buf[8];
  EXPECT_EQ(::_read(r.get(), buf, sizeof buf), 2);
  EXPECT_FALSE(ReadyNow(r.get()));
  w.reset();
  EXPECT_TRUE(ReadyNow(r.get()));
  EXPECT_EQ(::_read(r.get(), buf, sizeof buf), 0);
}

TEST(DoorbellWin32, RingAndClearHoweverOften) {
  auto bell = Doorbell::Make();
  ASSERT_TRUE(bell.ok()) << bell.error().message();
  EXPECT_FALSE(ReadyNow(bell->fd()));
  for (int i = 0; i < 3; ++i) bell->ring();
  EXPECT_TRUE(ReadyNow(bell->fd()));
  bell->clear();
  EXPECT_FALSE(ReadyNow(bell->fd()));
  bell->clear();
  EXPECT_FALSE(ReadyNow(bell->fd()));
}

TEST(WaitWin32, WaitsForTheFirstReadyItem) {
  Fd r1, w1, r2, w2;
  ASSERT_EQ(OpenPipe(r1, w1), 0);
  ASSERT_EQ(OpenPipe(r2, w2), 0);
  auto waiter = FdWaiter::Make(Context());
  ASSERT_TRUE(waiter.ok());
  std::thread writer([&] { (void)!::_write(w2.get(), "x", 1); });
  WaitItem items[] = {{r1.get()}, {r2.get()}};
  EXPECT_FALSE((*waiter)->wait(items));
  writer.join();
  EXPECT_FALSE(items[0].ready);
  EXPECT_TRUE(items[1].ready);
}

TEST(WaitWin32, ADoorbellRungFromAnotherThreadWakesTheWait) {
  auto bell = Doorbell::Make();
  ASSERT_TRUE(bell.ok());
  std::thread ringer([&] { bell->ring(); });
  EXPECT_FALSE(WaitReadable(Context(), bell->fd()));
  ringer.join();
}

TEST(WaitWin32, CancelWakesTheWait) {
  Fd r, w;
  ASSERT_EQ(OpenPipe(r, w), 0);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&cancel] { cancel(); });
  EXPECT_EQ(WaitReadable(ctx, r.get()), Canceled);
  canceller.join();
  EXPECT_FALSE(ReadyNow(r.get()));
}

}  // namespace
}  // namespace base
