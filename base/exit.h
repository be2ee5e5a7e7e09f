// Exit statuses and signal routing: the error that carries a status, the two
// signal causes of the root context, and the slot through which a running
// rollout watch takes signals over from the entry.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace base {

// An error that carries the process exit status. Message: the wrapped error's.
struct exitError final : ErrorNode {
  exitError(int code, Error err) : code(code), err(std::move(err)) {}
  std::string message() const override { return err.message(); }
  std::vector<Error> unwrap() const override { return {err}; }
  int code;
  Error err;
};

// Wraps err so that the process exits with code.
Error withExitCode(int code, Error err);

// The root context's cancellation causes, compared by identity.
extern const Error Interrupted;  // "interrupted" (Ctrl-C)
extern const Error Terminated;   // "terminated" (SIGTERM and any other)
// SIGHUP (the terminal closed) and SIGQUIT are handled as SIGTERM: each wraps
// Terminated, so every is(cause, Terminated) holds for them, and only the
// exit status (129, 131) and the signal's name tell them apart.
extern const Error HungUp;
extern const Error Quit;

// Interrupted for SIGINT, HungUp for SIGHUP, Quit for SIGQUIT, Terminated for
// any other signal.
Error SignalCause(int signal);

// The status a terminating cause ends the process with: 129 after SIGHUP, 131
// after SIGQUIT, 143 after SIGTERM (or any other Terminated); 0 when cause is
// not a termination.
int TerminationStatus(const Error& cause);
// "SIGHUP", "SIGQUIT" or "SIGTERM" for a terminating cause; "" otherwise.
std::string TerminationSignal(const Error& cause);

// The status the process ends with: an exitError's code anywhere in err, else
// TerminationStatus of the root context's cause (143 after SIGTERM, 129 after
// SIGHUP, 131 after SIGQUIT), else 1 for an error and 0 for success.
int ExitCode(const Context& root, const Error& err);

// A bounded signal queue that never makes the sender wait: offering to a full
// queue drops the signal. Thread-safe.
class SignalQueue {
 public:
  explicit SignalQueue(size_t capacity) : capacity_(capacity) {}
  // Adds sig unless the queue is full; true when it was added.
  bool offer(int sig);
  // The next signal, waiting until one arrives or ctx ends (then nullopt).
  std::optional<int> take(const Context& ctx);
  // The next signal if one is waiting.
  std::optional<int> poll();

 private:
  size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> q_;  // guarded by mu_
};

// The watcher slot: holds the running watch's queue, or nothing.
void registerWatcher(std::shared_ptr<SignalQueue> q);
void clearWatcher();

// Routes one signal: to the registered watcher's queue when there is one
// (without waiting), otherwise cancels the root context with SignalCause.
void RouteSignal(int signal, const CancelFunc& cancel);

}  // namespace base
