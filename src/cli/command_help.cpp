// Generated help: a command's text, its subcommands in name order, its own
// and its inherited options in two tables; and the `help` command.
#include <algorithm>
#include <utility>

#include "base/text.h"
#include "cli/command.h"
#include "cli/command_internal.h"

namespace zv::cli {
namespace {

// A word between backquotes in a usage text names the option's value in help
// (instead of the type word); the backquotes themselves are not shown.
std::pair<std::string, std::string> unquoteUsage(const Flag& f) {
  const size_t open = f.usage.find('`');
  const size_t close = open == std::string::npos ? open : f.usage.find('`', open + 1);
  if (close == std::string::npos) return {f.typeName(), f.usage};
  std::string name = f.usage.substr(open + 1, close - open - 1);
  std::string usage = f.usage.substr(0, open) + name + f.usage.substr(close + 1);
  return {std::move(name), std::move(usage)};
}

// Rows of two columns, the right one starting gap blanks after the widest left one.
std::string columns(const std::vector<std::pair<std::string, std::string>>& rows, size_t gap) {
  size_t width = 0;
  for (const auto& [l, r] : rows) width = std::max(width, l.size());
  std::string out;
  for (const auto& [l, r] : rows) out += l + std::string(width - l.size() + gap, ' ') + r + "\n";
  return out;
}

std::string flagTable(const std::vector<const Flag*>& flags) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const Flag* f : flags) {
    std::string left = f->shorthand.empty() ? "      --" + f->name : "  -" + f->shorthand + ", --" + f->name;
    auto [valueName, right] = unquoteUsage(*f);
    if (!valueName.empty()) left += " " + valueName;
    if (!f->defaultText.empty()) right += " (default " + f->defaultText + ")";
    rows.emplace_back(std::move(left), std::move(right));
  }
  return columns(rows, 3);
}

}  // namespace

std::string Command::HelpText() const {
  std::string out;
  std::string intro = Long.empty() ? Short : Long;
  if (!intro.empty()) out += intro + "\n\n";
  std::vector<const Command*> subs = visibleCommands(*this);
  out += "Usage:\n";
  std::string pathPrefix = parent_ ? parent_->CommandPath() + " " : "";
  if (Run || subs.empty()) out += "  " + pathPrefix + Use + " [flags]\n";
  if (!subs.empty()) out += "  " + CommandPath() + " [command]\n";
  if (!Aliases.empty()) {
    std::vector<std::string> names{Name()};
    names.insert(names.end(), Aliases.begin(), Aliases.end());
    out += "\nAliases:\n  " + base::Join(names, ", ") + "\n";
  }
  if (!subs.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const Command* c : subs) rows.emplace_back("  " + c->Name(), c->Short);
    out += "\nAvailable Commands:\n" + columns(rows, 2);
  }
  if (auto own = visibleFlags(*this, false); !own.empty()) out += "\nFlags:\n" + flagTable(own);
  if (auto inherited = visibleFlags(*this, true); !inherited.empty())
    out += "\nGlobal Flags:\n" + flagTable(inherited);
  if (!subs.empty())
    out += "\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.\n";
  return out;
}

std::unique_ptr<Command> newHelpCmd(const Command& root) {
  auto help = std::make_unique<Command>(
      "help [command]", "Help about any command",
      "Help provides help for any command in the application.\n"
      "Simply type " + root.Name() + " help [path to command] for full details.");
  help->Args = ArbitraryArgs();
  help->Run = [](Command& self, const std::vector<std::string>& args) -> base::Status {
    const Command* target = &self.Root();
    for (const auto& a : args) {
      target = target->FindCommand(a);
      if (!target) return base::errorf("unknown help topic {}", base::quote(a));
    }
    return self.IO().out->write(target->HelpText());
  };
  return help;
}

}  // namespace zv::cli
