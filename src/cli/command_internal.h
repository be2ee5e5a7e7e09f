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

// "unknown command "word" for "zv apps"", and " — did you mean "apps"?" when
// one of at's visible subcommands is near enough.
base::Error unknownCommand(std::string_view word, const Command& at);

// The number of single-letter insertions, deletions, substitutions and swaps
// of neighbours that turn a into b.
size_t editDistance(std::string_view a, std::string_view b);
// The candidate nearest to word, at most 2 edits away (the first in the given
// order on a tie); "" when none is, or when word is one of them.
std::string closest(std::string_view word, const std::vector<std::string>& candidates);
// " — did you mean "x"?" for the nearest candidate x, "" without one.
std::string didYouMean(std::string_view word, const std::vector<std::string>& candidates,
                       std::string_view prefix = "");

// The command that words select as the parser sees them, without failing:
// unknown words and a missing last value leave it where the parser got to.
const Command& selectCommand(const Command& root, const std::vector<std::string>& words);

}  // namespace zv::cli
