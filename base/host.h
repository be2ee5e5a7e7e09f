// The machine's own name, read in one place.
#pragma once

#include <string>

#include "base/result.h"

namespace base {

// The operating system's host name (uname's node name); an error when it
// cannot be read.
[[nodiscard]] Result<std::string> HostName();

}  // namespace base
