#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

const Error kTerminated = newError("terminated");

TEST(Context, CancelRecordsFirstCauseAndReachesChildren) {
  auto [root, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(root);
  EXPECT_FALSE(child.done());
  cancel(kTerminated);
  cancel(newError("later"));
  EXPECT_TRUE(root.done());
  EXPECT_TRUE(child.done());
  EXPECT_EQ(root.err(), Canceled);
  EXPECT_EQ(root.cause(), kTerminated);
  EXPECT_EQ(child.cause(), kTerminated);
  cancelChild();
}

TEST(Context, CancelWithoutCauseReportsCanceled) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(ctx.cause(), Canceled);
}

TEST(Context, ChildCancelDoesNotReachParent) {
  auto [root, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(root);
  cancelChild();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(root.done());
  cancel();
}

TEST(Context, DeadlinePassesLazilyAndBoundsWaits) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  auto start = Clock::now();
  EXPECT_TRUE(ctx.waitFor(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(ctx.err(), DeadlineExceeded);
  auto [child, c2] = Context::WithCancel(ctx);
  EXPECT_EQ(child.err(), DeadlineExceeded);  // inherits the passed deadline
}

TEST(Context, WithoutCancelTakesNeitherCancellationNorDeadline) {
  auto [root, cancel] = Context::WithTimeout(Context::Background(), 1h);
  Context detached = Context::WithoutCancel(root);
  cancel(kTerminated);
  EXPECT_TRUE(root.done());
  EXPECT_FALSE(detached.done());
  EXPECT_FALSE(detached.deadline().has_value());
}

TEST(Context, CancelFromAnotherThreadWakesWaiterAndCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> fired{0};
  Registration reg = ctx.onDone([&] { fired++; });
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c(kTerminated);
  });
  auto start = Clock::now();
  EXPECT_EQ(sleep(ctx, 10s), Canceled);
  EXPECT_LT(Clock::now() - start, 5s);
  t.join();
  EXPECT_EQ(fired.load(), 1);
}

TEST(Context, RegistrationResetStopsCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool fired = false;
  {
    Registration reg = ctx.onDone([&] { fired = true; });
  }
  cancel();
  EXPECT_FALSE(fired);
  bool late = false;
  Registration r2 = ctx.onDone([&] { late = true; });  // already done: runs now
  EXPECT_TRUE(late);
}

TEST(Context, SleepCompletes) { EXPECT_FALSE(sleep(Context::Background(), 1ms)); }

TEST(Sleep, WaitsOrEndsWithTheContext) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sleep(Context::Background(), 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(is(sleep(ctx, 10s), Canceled));
}

}  // namespace
}  // namespace base
