#include "base/exit.h"

#include <csignal>

// Windows has neither signal; the numbers are POSIX's, which the exit statuses
// (128 + the number) and the routing of a closed console follow everywhere.
#ifndef SIGHUP
#define SIGHUP 1
#endif
#ifndef SIGQUIT
#define SIGQUIT 3
#endif

namespace base {

const Error Interrupted = newError("interrupted");
const Error Terminated = newError("terminated");

namespace {

// A terminating signal other than SIGTERM: reads "terminated" and unwraps to it.
struct terminatedBy final : ErrorNode {
  std::string message() const override { return Terminated.message(); }
  std::vector<Error> unwrap() const override { return {Terminated}; }
};

}  // namespace

const Error HungUp = makeError<terminatedBy>();
const Error Quit = makeError<terminatedBy>();

Error withExitCode(int code, Error err) { return makeError<exitError>(code, std::move(err)); }

Error SignalCause(int signal) {
  switch (signal) {
    case SIGINT:
      return Interrupted;
    case SIGHUP:
      return HungUp;
    case SIGQUIT:
      return Quit;
    default:
      return Terminated;
  }
}

int TerminationStatus(const Error& cause) {
  if (is(cause, HungUp)) return 128 + SIGHUP;
  if (is(cause, Quit)) return 128 + SIGQUIT;
  if (is(cause, Terminated)) return 128 + SIGTERM;
  return 0;
}

std::string TerminationSignal(const Error& cause) {
  if (is(cause, HungUp)) return "SIGHUP";
  if (is(cause, Quit)) return "SIGQUIT";
  if (is(cause, Terminated)) return "SIGTERM";
  return "";
}

int ExitCode(const Context& root, const Error& err) {
  if (const auto* e = as<exitError>(err)) return e->code;
  if (int status = TerminationStatus(root.cause())) return status;
  return err ? 1 : 0;
}

bool SignalQueue::offer(int sig) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (q_.size() >= capacity_) return false;
    q_.push_back(sig);
  }
  cv_.notify_one();
  return true;
}

std::optional<int> SignalQueue::poll() {
  std::lock_guard<std::mutex> l(mu_);
  if (q_.empty()) return std::nullopt;
  int s = q_.front();
  q_.pop_front();
  return s;
}

std::optional<int> SignalQueue::take(const Context& ctx) {
  // The cancel callback only touches state under mu_, and the wait below never
  // asks the context anything while holding mu_: no lock-order inversion with
  // the context's own lock, and no lost wake-up.
  bool cancelled = false;  // guarded by mu_
  auto reg = ctx.onDone([this, &cancelled] {
    std::lock_guard<std::mutex> l(mu_);
    cancelled = true;
    cv_.notify_all();
  });
  auto deadline = ctx.deadline();
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (!q_.empty()) {
      int s = q_.front();
      q_.pop_front();
      return s;
    }
    if (cancelled || (deadline && Clock::now() >= *deadline)) return std::nullopt;
    if (deadline) {
      cv_.wait_until(l, *deadline);
    } else {
      cv_.wait(l);
    }
  }
}

namespace {

std::mutex watcherMu;
std::shared_ptr<SignalQueue> watcher;  // guarded by watcherMu

}  // namespace

void registerWatcher(std::shared_ptr<SignalQueue> q) {
  std::lock_guard<std::mutex> l(watcherMu);
  watcher = std::move(q);
}

void clearWatcher() {
  std::lock_guard<std::mutex> l(watcherMu);
  watcher.reset();
}

void RouteSignal(int signal, const CancelFunc& cancel) {
  std::shared_ptr<SignalQueue> q;
  {
    std::lock_guard<std::mutex> l(watcherMu);
    q = watcher;
  }
  if (q) {
    q->offer(signal);
    return;
  }
  cancel(SignalCause(signal));
}

}  // namespace base
