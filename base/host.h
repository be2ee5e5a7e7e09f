// The machine's own name, read in one place, and which host names never leave it.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// The operating system's host name (uname's node name); an error when it
// cannot be read.
[[nodiscard]] Result<std::string> HostName();

// True for a host that never leaves the machine: "localhost" (any case), an
// address in 127.0.0.0/8, and ::1 or ::ffff:127.x.y.z in any spelling (a host
// without port; an IPv6 literal with or without its brackets).
bool IsLoopbackHost(std::string_view host);

}  // namespace base
