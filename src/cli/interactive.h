// The interactive test of Hooks: may a question be asked on a command's terminal?
#pragma once

#include "cli/command.h"

namespace zv::cli {

// False when CI is set to a non-empty value; otherwise true only when cmd's
// standard input is an operating-system file that is a terminal.
bool terminalInteractive(const Command& cmd);

}  // namespace zv::cli
