// SIGHUP (the terminal closed) and SIGQUIT are routed like SIGTERM, on either
// backend, and end a run with their own statuses.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/exit.h"
#include "base/signals.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Runs body in a forked child (signals are process-wide) and returns its status.
template <class F>
int inChild(F body) {
  pid_t pid = ::fork();
  if (pid == 0) _exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

class RoutedSignal : public testing::TestWithParam<int> {};

// Without routing the signal would end the child with 128 + its number.
TEST_P(RoutedSignal, ReachesTheRouterInsteadOfEndingTheProcess) {
  const int sig = GetParam();
  int rc = inChild([sig] {
    if (!BlockTerminationSignals().ok()) return 10;
    std::atomic<int> got{0};
    SignalRouter router([&](int s) { got = s; });
    ::kill(::getpid(), sig);
    for (int i = 0; i < 400 && got == 0; ++i) std::this_thread::sleep_for(5ms);
    router.stop();
    return got == sig ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, RoutedSignal, testing::Values(SIGHUP, SIGQUIT, SIGTERM, SIGINT),
                         [](const auto& info) { return SignalName(info.param); });

struct StatusCase {
  int signal;
  int status;
  const char* name;
};

class TerminationStatusOf : public testing::TestWithParam<StatusCase> {};

TEST_P(TerminationStatusOf, TheRootContextsCause) {
  const StatusCase& c = GetParam();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel(SignalCause(c.signal));
  EXPECT_EQ(ExitCode(ctx, {}), c.status);
  EXPECT_EQ(ExitCode(ctx, newError("boom")), c.status ? c.status : 1);
  EXPECT_EQ(TerminationSignal(ctx.cause()), c.name);
  // An exit status carried by the error still wins.
  EXPECT_EQ(ExitCode(ctx, withExitCode(130, newError("cancelled"))), 130);
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminationStatusOf,
                         testing::Values(StatusCase{SIGTERM, 143, "SIGTERM"},
                                         StatusCase{SIGHUP, 129, "SIGHUP"},
                                         StatusCase{SIGQUIT, 131, "SIGQUIT"}, StatusCase{SIGINT, 0, ""}),
                         [](const auto& info) { return SignalName(info.param.signal); });

TEST(TerminationStatus, NoneForOtherCauses) {
  EXPECT_EQ(TerminationStatus(Interrupted), 0);
  EXPECT_EQ(TerminationStatus(newError("terminated")), 0) << "compared by identity, not by text";
  EXPECT_EQ(TerminationStatus(wrap("shutting down", HungUp)), 129);
}

}  // namespace
}  // namespace base
