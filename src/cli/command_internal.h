// What the command layer's sources share and nothing else uses: the built-in
// commands, the visible options and subcommands, the "unknown command"
// failure and the command the parser selects.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command.h"

namespace zv::cli {

// The built-in commands of root: `help`, `completion` and the hidden `__complete`.
std::unique_ptr<Command> newHelpCmd(const Command& root);
std::unique_ptr<Command> newCompletionCmd(const Command& root);
std::unique_ptr<Command> newCompleteCmd();

// The options help and completion show for cmd, in name order: its own and
// its persistent ones, or (inheritedOnly) its ancestors' persistent ones.
std::vector<const Flag*> visibleFlags(const Command& cmd, bool inheritedOnly);
// cmd's subcommands that are not hidden, in name order.
std::vector<const Command*> visibleCommands(const Command& cmd);

// "unknown command "word" for "zv apps"".
base::Error unknownCommand(std::string_view word, const Command& at);

// The command that words select as the parser sees them, without failing:
// unknown words and a missing last value leave it where the parser got to.
const Command& selectCommand(const Command& root, const std::vector<std::string>& words);

}  // namespace zv::cli
