// What CreateProcessW takes in place of argv and envp.
#pragma once

#include <string>
#include <vector>

namespace base {

// One command line that the C runtime's parser (CommandLineToArgvW) splits
// back into exactly args: each argument quoted when it has a space, a tab, a
// quote or nothing, with the backslashes before a quote doubled.
std::wstring CommandLine(const std::vector<std::string>& args);

// A Unicode environment block: NAME=value entries, each ended by a NUL, and a
// NUL after the last.
std::wstring EnvironmentBlock(const std::vector<std::string>& env);

}  // namespace base
