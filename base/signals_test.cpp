#include "base/signals.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

// Runs body in a forked child (signals are process-wide, so each case gets its
// own process) and returns its exit status.
template <class F>
int inChild(F body) {
  pid_t pid = ::fork();
  if (pid == 0) _exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

TEST(SignalRouter, RoutesEachSignalToTheRouter) {
  int rc = inChild([] {
    if (!BlockTerminationSignals().ok()) return 10;
    std::atomic<int> ints{0}, terms{0};
    SignalRouter router([&](int sig) { (sig == SIGINT ? ints : terms)++; });
    ::kill(::getpid(), SIGINT);
    for (int i = 0; i < 200 && ints == 0; ++i) std::this_thread::sleep_for(5ms);
    ::kill(::getpid(), SIGTERM);
    for (int i = 0; i < 200 && terms == 0; ++i) std::this_thread::sleep_for(5ms);
    router.stop();
    return ints == 1 && terms == 1 ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

TEST(SignalRouter, AfterStopASignalHasItsDefaultEffect) {
  int rc = inChild([] {
    if (!BlockTerminationSignals().ok()) return 10;
    SignalRouter router([](int) {});
    router.stop();
    ::kill(::getpid(), SIGTERM);
    std::this_thread::sleep_for(2s);
    return 0;
  });
  EXPECT_EQ(rc, 128 + SIGTERM);
}

TEST(SignalRouter, StopIsPromptWithoutSignals) {
  auto start = std::chrono::steady_clock::now();
  int rc = inChild([] {
    if (!BlockTerminationSignals().ok()) return 10;
    SignalRouter router([](int) {});
    router.stop();
    router.stop();
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace base
