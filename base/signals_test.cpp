#include "base/signals.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// A signal that came before stop() is routed, not left to take its default
// effect once delivery ends.
TEST(SignalRouter, ASignalPendingAtStopIsRouted) {
  int rc = inChild([] {
    if (!BlockTerminationSignals().ok()) return 10;
    std::atomic<int> ints{0};
    SignalRouter router([&](int sig) { ints += sig == SIGINT; });
    ::kill(::getpid(), SIGINT);
    router.stop();
    return ints == 1 ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

// SIGUSR2 is not the router's: sent from outside it terminates the
// process as it would without a router.
TEST(SignalRouter, AnOutsideSigusr2KeepsItsDefaultEffect) {
  int rc = inChild([] {
    if (!BlockTerminationSignals().ok()) return 10;
    SignalRouter router([](int) {});
    ::kill(::getpid(), SIGUSR2);
    std::this_thread::sleep_for(2s);
    router.stop();
    return 0;
  });
  EXPECT_EQ(rc, 128 + SIGUSR2);
}

// Even where SIGUSR2 is blocked (so it only waits), it does not end routing.
TEST(SignalRouter, AnOutsideSigusr2DoesNotStopTheRouter) {
  int rc = inChild([] {
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    if (pthread_sigmask(SIG_BLOCK, &usr2, nullptr) != 0) return 10;
    if (!BlockTerminationSignals().ok()) return 10;
    std::atomic<int> terms{0};
    SignalRouter router([&](int sig) { terms += sig == SIGTERM; });
    ::kill(::getpid(), SIGUSR2);
    std::this_thread::sleep_for(100ms);
    ::kill(::getpid(), SIGTERM);
    for (int i = 0; i < 400 && terms == 0; ++i) std::this_thread::sleep_for(5ms);
    router.stop();
    return terms == 1 ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

// Runs a child whose router records the first signal it routes and exits with
// it. Once the child is ready, this process sends first, waits gap, and sends
// second. Returns the child's exit status.
int firstRouted(int first, int second, std::chrono::milliseconds gap) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    if (!BlockTerminationSignals().ok()) _exit(100);
    std::atomic<int> seen{0};
    SignalRouter router([&](int sig) {
      int none = 0;
      seen.compare_exchange_strong(none, sig);
    });
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) _exit(101);
    for (int i = 0; i < 1000 && seen == 0; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(gap + 50ms);
    router.stop();
    _exit(seen.load());
  }
  ::close(ready[1]);
  char c = 0;
  ssize_t n = ::read(ready[0], &c, 1);
  ::close(ready[0]);
  if (n == 1) {
    ::kill(pid, first);
    std::this_thread::sleep_for(gap);
    ::kill(pid, second);
  } else {
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct OrderCase {
  int first, second;
  std::chrono::milliseconds gap;
  int routedFirst;
};

class SignalOrder : public ::testing::TestWithParam<OrderCase> {};

// Whatever the numbers, the first signal to arrive is routed first; SIGTERM
// chased at once by SIGINT is routed SIGTERM first even when both were
// pending together.
TEST_P(SignalOrder, TheFirstToArriveIsRoutedFirst) {
  const OrderCase& c = GetParam();
  for (int round = 0; round < 10; ++round)
    ASSERT_EQ(firstRouted(c.first, c.second, c.gap), c.routedFirst) << "round " << round;
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalOrder,
                         ::testing::Values(OrderCase{SIGTERM, SIGINT, 0ms, SIGTERM},
                                           OrderCase{SIGTERM, SIGINT, 100ms, SIGTERM},
                                           OrderCase{SIGINT, SIGTERM, 100ms, SIGINT}));

// Both pending before the router first looks (their order is lost in the
// kernel): SIGTERM comes first, not the lower number.
TEST(SignalRouter, PendingTogetherRoutesTerminateFirst) {
  int rc = inChild([] {
    if (!BlockTerminationSignals().ok()) return 100;
    ::kill(::getpid(), SIGTERM);
    ::kill(::getpid(), SIGINT);
    std::mutex mu;
    std::vector<int> got;  // guarded by mu
    SignalRouter router([&](int sig) {
      std::lock_guard l(mu);
      got.push_back(sig);
    });
    for (int i = 0; i < 400; ++i) {
      std::this_thread::sleep_for(5ms);
      std::lock_guard l(mu);
      if (got.size() == 2) break;
    }
    router.stop();
    std::lock_guard l(mu);
    return got == std::vector<int>{SIGTERM, SIGINT} ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

TEST(SignalName, IsTheShortNameOrTheNumber) {
  struct Case {
    int signal;
    std::string name;
  };
  for (const Case& c : {Case{SIGTERM, "TERM"}, Case{SIGINT, "INT"}, Case{SIGHUP, "HUP"},
                        Case{SIGKILL, "KILL"}, Case{SIGPIPE, "PIPE"}, Case{SIGUSR2, "USR2"},
                        Case{SIGCHLD, "CHLD"}, Case{SIGWINCH, "WINCH"}, Case{1000, "1000"}})
    EXPECT_EQ(SignalName(c.signal), c.name) << c.signal;
}

}  // namespace
}  // namespace base
