// What CreateProcessW takes in place of argv and envp, and the program's own
// command line back as UTF-8 arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// One command line that the C runtime's parser (CommandLineToArgvW) splits
// back into exactly args: each argument quoted when it has a space, a tab, a
// quote or nothing, with the backslashes before a quote doubled.
std::wstring CommandLine(const std::vector<std::string>& args);

// A Unicode environment block: NAME=value entries, each ended by a NUL, and a
// NUL after the last.
std::wstring EnvironmentBlock(const std::vector<std::string>& env);

// line split by the Windows rules (CommandLineToArgvW: the program's name
// ends at the first blank or closing quote, later arguments follow the C
// runtime's quote and backslash rules), as UTF-8.
std::vector<std::string> SplitCommandLine(std::wstring_view line);

// This process's arguments, its own name first, as UTF-8 (main's argv holds
// them in the ANSI code page, which loses what it cannot spell).
std::vector<std::string> ProcessArgs();

// True when path names a batch file (.bat or .cmd, in any case), which
// CreateProcessW would hand to cmd.exe: no quoting of ours survives cmd.exe's
// own parsing of the line, so such a file is never started.
bool IsBatchFile(std::string_view path);

// "exec: %q: <path> is a batch file, which zv does not run".
[[nodiscard]] Error BatchFileRefusal(const std::string& program, const std::string& path);

}  // namespace base
