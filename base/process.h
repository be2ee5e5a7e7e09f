// Starting a child program without a shell and without waiting for it (the
// browser opener). The child gets /dev/null as stdin, stdout and stderr and the
// default signal mask; it is not reaped by the caller.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace base {

// Starts program (looked up on PATH when it has no "/") with args. The error is
// that of starting it: "exec: %q: executable file not found in $PATH" when
// there is no such program, or the operating system's reason. A program that
// starts and then fails is not reported. The child's environment is this
// process's without the variables named in withoutEnv.
[[nodiscard]] Status StartDetached(const std::string& program, const std::vector<std::string>& args,
                                   const std::vector<std::string>& withoutEnv = {});

}  // namespace base
