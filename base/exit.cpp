#include "base/exit.h"

#include <csignal>

namespace base {

const Error Interrupted = newError("interrupted");
const Error Terminated = newError("terminated");

Error withExitCode(int code, Error err) { return makeError<exitError>(code, std::move(err)); }

Error SignalCause(int signal) { return signal == SIGINT ? Interrupted : Terminated; }

int ExitCode(const Context& root, const Error& err) {
  if (const auto* e = as<exitError>(err)) return e->code;
  if (is(root.cause(), Terminated)) return 143;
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
