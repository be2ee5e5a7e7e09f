// Where the running program's file is.
#pragma once

#include <string>

#include "base/result.h"

namespace base {

// The path of the running executable as the operating system reports it
// (/proc/self/exe on Linux, kern.proc.pathname on FreeBSD; on macOS the
// loader's path with its links resolved). A file removed since the start keeps
// its old name. The failure names the call, on Linux "readlink /proc/self/exe:
// <reason>".
[[nodiscard]] Result<std::string> ExecutablePath();

}  // namespace base
