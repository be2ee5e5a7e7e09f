#include "base/exit.h"

#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ExitCode, Table) {
  auto plain = base::newError("boom");
  auto [term, cancelTerm] = base::Context::WithCancel(base::Context::Background());
  cancelTerm(Terminated);
  auto [intr, cancelIntr] = base::Context::WithCancel(base::Context::Background());
  cancelIntr(Interrupted);
  base::Context live;
  struct Case {
    const base::Context* ctx;
    base::Error err;
    int want;
  } cases[] = {
      {&live, {}, 0},
      {&live, plain, 1},
      {&term, {}, 143},
      {&term, plain, 143},
      {&intr, plain, 1},
      {&intr, {}, 0},
      {&live, base::wrap("watch", withExitCode(130, plain)), 130},
      {&term, withExitCode(130, plain), 130},
  };
  for (const auto& c : cases) EXPECT_EQ(ExitCode(*c.ctx, c.err), c.want) << c.err.message();
  EXPECT_EQ(withExitCode(130, plain).message(), "boom");
  EXPECT_TRUE(base::is(withExitCode(130, plain), plain));
  auto [wrappedTerm, cancelWrapped] = base::Context::WithCancel(base::Context::Background());
  cancelWrapped(base::wrap("shutting down", Terminated));
  EXPECT_EQ(ExitCode(wrappedTerm, {}), 143);
}

TEST(SignalCause, Mapping) {
  EXPECT_EQ(SignalCause(SIGINT), Interrupted);
  EXPECT_EQ(SignalCause(SIGTERM), Terminated);
  // A closed terminal ends a run as SIGTERM does, with its own status.
  EXPECT_EQ(SignalCause(SIGHUP), HungUp);
  EXPECT_TRUE(base::is(SignalCause(SIGHUP), Terminated));
  EXPECT_EQ(SignalCause(SIGQUIT), Quit);
  EXPECT_TRUE(base::is(SignalCause(SIGQUIT), Terminated));
  EXPECT_EQ(SignalCause(SIGUSR1), Terminated);
  EXPECT_EQ(Interrupted.message(), "interrupted");
  EXPECT_EQ(Terminated.message(), "terminated");
}

TEST(RouteSignal, CancelsTheRootWithoutAWatcher) {
  clearWatcher();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  RouteSignal(SIGTERM, cancel);
  EXPECT_TRUE(ctx.done());
  EXPECT_EQ(ctx.cause(), Terminated);
  RouteSignal(SIGINT, cancel);  // only the first cause counts
  EXPECT_EQ(ctx.cause(), Terminated);
}

TEST(RouteSignal, GoesToTheWatcherAndDropsWhenFull) {
  auto q = std::make_shared<SignalQueue>(2);
  registerWatcher(q);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  RouteSignal(SIGINT, cancel);
  RouteSignal(SIGTERM, cancel);
  RouteSignal(SIGINT, cancel);  // dropped
  clearWatcher();
  EXPECT_FALSE(ctx.done());
  EXPECT_EQ(q->poll(), SIGINT);
  EXPECT_EQ(q->poll(), SIGTERM);
  EXPECT_EQ(q->poll(), std::nullopt);
  RouteSignal(SIGINT, cancel);
  EXPECT_EQ(ctx.cause(), Interrupted);
}

TEST(SignalQueue, TakeWaitsAndWakesOnCancel) {
  SignalQueue q(1);
  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    q.offer(SIGINT);
  });
  EXPECT_EQ(q.take(base::Context::Background()), SIGINT);
  sender.join();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_EQ(q.take(ctx), std::nullopt);
  canceller.join();
  auto [dl, cancelDl] = base::Context::WithTimeout(base::Context::Background(), 20ms);
  EXPECT_EQ(q.take(dl), std::nullopt);
  cancelDl();
}

}  // namespace
}  // namespace base
