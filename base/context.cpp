// Each context has one state node. Cancellation flows down: a child registers a
// callback on its parent that cancels the child with the parent's cause.
// Deadlines are evaluated lazily (a context whose deadline passed reports done
// the next time anyone asks), and every wait in this file bounds itself by the
// deadline, so no timer thread is needed.
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace base {

const Error Canceled = newError("context canceled");
const Error DeadlineExceeded = newError("context deadline exceeded");

namespace detail {

struct ContextState {
  std::optional<Clock::time_point> deadline;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Error err;    // guarded by mu
  Error cause;  // guarded by mu
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  bool runningCallbacks = false;                        // guarded by mu
  std::thread::id callbackThread;                       // guarded by mu
  Registration parentReg;                               // keeps this child registered with its parent

  // Returns true when this call ended the context.
  bool cancel(Error e, Error c) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      if (err) return false;
      err = std::move(e);
      cause = c ? std::move(c) : err;
      cbs.swap(callbacks);
      runningCallbacks = true;
      callbackThread = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
    {
      std::lock_guard lk(mu);
      runningCallbacks = false;
    }
    cv.notify_all();
    return true;
  }

  // Marks the context expired when its deadline has passed. Caller holds no lock.
  void checkDeadline() {
    if (deadline && Clock::now() >= *deadline) cancel(DeadlineExceeded, {});
  }
};

}  // namespace detail

using detail::ContextState;

void CancelFunc::operator()(Error cause) const {
  if (state_) state_->cancel(Canceled, std::move(cause));
}

Registration::Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Registration::~Registration() { reset(); }

void Registration::reset() {
  if (!state_) return;
  std::unique_lock lk(state_->mu);
  if (state_->callbacks.erase(id_) == 0 && state_->runningCallbacks &&
      state_->callbackThread != std::this_thread::get_id()) {
    state_->cv.wait(lk, [&] { return !state_->runningCallbacks; });
  }
  lk.unlock();
  state_.reset();
  id_ = 0;
}

Context::Context() : state_(std::make_shared<ContextState>()) {}

Context Context::Background() { return Context(); }

static std::shared_ptr<ContextState> childOf(const std::shared_ptr<ContextState>& parent) {
  auto s = std::make_shared<ContextState>();
  s->deadline = parent->deadline;
  return s;
}

void Context::linkToParent(const std::shared_ptr<ContextState>& child, const Context& parent) {
  std::weak_ptr<ContextState> weak = child;
  // The parent owns this callback, so it outlives every call; holding a Context
  // here would make the parent own itself.
  ContextState* p = parent.state_.get();
  Registration reg = parent.onDone([weak, p] {
    Error e, c;
    {
      std::lock_guard lk(p->mu);
      e = p->err;
      c = p->cause;
    }
    if (auto child = weak.lock()) child->cancel(e, c);
  });
  std::lock_guard lk(child->mu);
  child->parentReg = std::move(reg);
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = childOf(parent.state_);
  linkToParent(s, parent);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = childOf(parent.state_);
  if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  linkToParent(s, parent);
  s->checkDeadline();
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context Context::WithoutCancel(const Context&) { return Context(); }

bool Context::done() const { return static_cast<bool>(err()); }

Error Context::err() const {
  state_->checkDeadline();
  std::lock_guard lk(state_->mu);
  return state_->err;
}

Error Context::cause() const {
  state_->checkDeadline();
  std::lock_guard lk(state_->mu);
  return state_->cause;
}

std::optional<Clock::time_point> Context::deadline() const { return state_->deadline; }

std::optional<Clock::duration> Context::remaining() const {
  if (!state_->deadline) return std::nullopt;
  auto left = *state_->deadline - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool Context::waitUntil(Clock::time_point until) const {
  auto limit = until;
  if (state_->deadline && *state_->deadline < limit) limit = *state_->deadline;
  {
    std::unique_lock lk(state_->mu);
    if (state_->cv.wait_until(lk, limit, [&] { return static_cast<bool>(state_->err); })) return true;
  }
  return done();
}

void Context::wait() const {
  if (state_->deadline) {
    while (!waitUntil(*state_->deadline)) {
    }
    return;
  }
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return static_cast<bool>(state_->err); });
}

Registration Context::onDone(std::function<void()> fn) const {
  std::unique_lock lk(state_->mu);
  if (state_->err) {
    lk.unlock();
    fn();
    return {};
  }
  uint64_t id = state_->nextId++;
  state_->callbacks.emplace(id, std::move(fn));
  return Registration(state_, id);
}

Error sleep(const Context& ctx, Clock::duration d) {
  if (ctx.waitFor(d)) return ctx.err();
  return {};
}

}  // namespace base
