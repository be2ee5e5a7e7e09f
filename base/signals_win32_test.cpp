#include "base/signals_win32.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/signals.h"

namespace base {
namespace {

TEST(SignalName, IsTheRuntimesShortNameOrTheNumber) {
  struct Case {
    int signal;
    const char* name;
  } cases[] = {{SIGINT, "INT"}, {SIGTERM, "TERM"}, {SIGBREAK, "BREAK"}, {SIGSEGV, "SEGV"}, {99, "99"}};
  for (const Case& c : cases) EXPECT_EQ(SignalName(c.signal), c.name) << c.signal;
}

// What the router hands on, waited for without a clock of our own: the wait
// ends as soon as the signal arrives (the bound only stops a broken run).
class Routed {
 public:
  void operator()(int signal) {
    std::lock_guard lock(mu_);
    got_.push_back(signal);
    cv_.notify_all();
  }
  std::vector<int> waitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> got_;
};

TEST(ConsoleControlHandler, CtrlCAndCtrlBreakInterrupt) {
  Routed routed;
  SignalRouter router([&](int s) { routed(s); });
  EXPECT_TRUE(ConsoleControlHandler(CTRL_C_EVENT));
  EXPECT_EQ(routed.waitFor(1), std::vector<int>{SIGINT});
  EXPECT_TRUE(ConsoleControlHandler(CTRL_BREAK_EVENT));
  EXPECT_EQ(routed.waitFor(2), (std::vector<int>{SIGINT, SIGINT}));
  // Other events are left to the next handler.
  EXPECT_FALSE(ConsoleControlHandler(0x1234));
  router.stop();
}

TEST(ConsoleControlHandler, ClosingLoggingOffAndShuttingDownTerminate) {
  for (DWORD event : {CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    Routed routed;
    SignalRouter router([&](int s) { routed(s); });
    // The system ends the process once the handler returns, so it does not
    // return: it holds the system's thread while the program winds down.
    std::thread([event] { (void)ConsoleControlHandler(event); }).detach();
    EXPECT_EQ(routed.waitFor(1), std::vector<int>{SIGTERM}) << event;
    router.stop();
  }
}

}  // namespace
}  // namespace base
