// Waiting on a descriptor without giving up cancellation.
#pragma once

#include "base/error.h"

namespace base {

class Context;

// Blocks until fd is readable, hung up or in error (the read that follows tells
// which), or until ctx ends; then null, or ctx.err(). A deadline on ctx bounds
// the wait; a cancellation wakes it at once.
[[nodiscard]] Error WaitReadable(const Context& ctx, int fd);

}  // namespace base
