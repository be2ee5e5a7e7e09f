// Context: cancellation with a cause, deadlines, and wake-ups for waiters.
// Passed first to every operation that waits. Copies share state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace base {

using Clock = std::chrono::steady_clock;

// Sentinels: the error of a context ended by cancel / by its deadline.
extern const Error Canceled;          // "context canceled"
extern const Error DeadlineExceeded;  // "context deadline exceeded"

class Context;
namespace detail {
struct ContextState;
}

// Cancels a context, recording cause (null: Canceled). Only the first call counts.
// Safe from any thread; cheap to copy.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()(Error cause = {}) const;

 private:
  friend class Context;
  explicit CancelFunc(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// Keeps a done-callback registered; unregisters on destruction and, if the
// callback is running on another thread, waits for it to finish.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&& o) noexcept;
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();
  void reset();

 private:
  friend class Context;
  Registration(std::shared_ptr<detail::ContextState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  std::shared_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A context that never ends. Default-constructed contexts are Background().
  Context();
  static Context Background();

  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
  // A context that outlives parent: neither its cancellation nor its deadline.
  static Context WithoutCancel(const Context& parent);

  // Ended by cancel, by a parent, or by the deadline passing.
  bool done() const;
  // Null while running; Canceled or DeadlineExceeded once ended.
  Error err() const;
  // The recorded cause (the error given to cancel), else err().
  Error cause() const;
  std::optional<Clock::time_point> deadline() const;
  // Time left before the deadline, if any (never negative).
  std::optional<Clock::duration> remaining() const;

  // Blocks until the context ends or `until` passes; true when it ended.
  bool waitUntil(Clock::time_point until) const;
  bool waitFor(Clock::duration d) const { return waitUntil(Clock::now() + d); }
  void wait() const;

  // Calls fn once when the context is cancelled (at once, on this thread, if it
  // already is). Deadlines do not fire callbacks: waiters bound their own wait
  // by deadline()/remaining(), as waitUntil does.
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  static void linkToParent(const std::shared_ptr<detail::ContextState>& child, const Context& parent);
  std::shared_ptr<detail::ContextState> state_;
};

// Waits for d, or returns the context's error as soon as it ends first.
[[nodiscard]] Error sleep(const Context& ctx, Clock::duration d);

}  // namespace base
