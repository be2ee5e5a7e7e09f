// Waiting on descriptors without giving up cancellation.
#pragma once

#include <memory>
#include <span>

#include "base/context.h"
#include "base/doorbell.h"
#include "base/error.h"
#include "base/result.h"

namespace base {

// Blocks until fd is readable, hung up or in error (the read that follows tells
// which), or until ctx ends; then null, or ctx.err(). A deadline on ctx bounds
// the wait; a cancellation wakes it at once.
[[nodiscard]] Error WaitReadable(const Context& ctx, int fd);

// True when fd is readable, hung up or in error right now; never waits.
bool ReadyNow(int fd);

// One descriptor of a FdWaiter::wait: ready when it is readable (or writable,
// for forWrite), hung up or in error.
struct WaitItem {
  int fd = -1;
  bool forWrite = false;
  bool ready = false;  // set by wait
};

// Waits on several descriptors again and again under one context, woken at
// once by its cancel (a loop that copies between descriptors).
class FdWaiter {
 public:
  // Fails as Doorbell::Make does.
  [[nodiscard]] static Result<std::unique_ptr<FdWaiter>> Make(const Context& ctx);
  FdWaiter(const FdWaiter&) = delete;
  FdWaiter& operator=(const FdWaiter&) = delete;

  // Blocks until at least one item is ready and marks which, or until the
  // context ends (then its error; a deadline bounds the wait). The system's
  // failure reads "poll: <reason>".
  [[nodiscard]] Error wait(std::span<WaitItem> items);

 private:
  explicit FdWaiter(const Context& ctx) : ctx_(ctx) {}
  Context ctx_;
  Doorbell wake_;  // rung by the context's cancel
  Registration reg_;
};

}  // namespace base
