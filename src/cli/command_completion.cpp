// Shell completion: the scripts for bash, zsh and fish, which ask the program
// itself (`zv __complete <words>`) for candidates, and the candidates: the
// subcommands or the options of the command the typed words select.
#include <algorithm>

#include "base/text.h"
#include "cli/command.h"
#include "cli/command_internal.h"

namespace zv::cli {

std::vector<std::string> Command::CompletionCandidates(const std::vector<std::string>& words) const {
  std::string partial = words.empty() ? "" : words.back();
  std::vector<std::string> typed = words;
  if (!typed.empty()) typed.pop_back();
  const Command& cur = selectCommand(*this, typed);
  std::vector<std::string> out;
  if (!partial.empty() && partial[0] == '-') {
    for (bool inherited : {false, true})
      for (const Flag* f : visibleFlags(cur, inherited))
        if (std::string longName = "--" + f->name; longName.rfind(partial, 0) == 0) out.push_back(longName);
  } else {
    for (const Command* c : visibleCommands(cur))
      if (c->Name().rfind(partial, 0) == 0) out.push_back(c->Name());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string Command::CompletionScript(std::string_view shell) const {
  const std::string n = Name();
  if (shell == "bash") {
    return "# bash completion for " + n + "\n"
           "_" + n + "_complete() {\n"
           "    local IFS=$'\\n'\n"
           "    COMPREPLY=($(\"${COMP_WORDS[0]}\" __complete \"${COMP_WORDS[@]:1:COMP_CWORD}\" 2>/dev/null))\n"
           "}\n"
           "complete -o default -F _" + n + "_complete " + n + "\n";
  }
  if (shell == "zsh") {
    return "#compdef " + n + "\n"
           "# zsh completion for " + n + "\n"
           "_" + n + "() {\n"
           "  local -a candidates\n"
           "  candidates=(\"${(@f)$(${words[1]} __complete \"${(@)words[2,CURRENT]}\" 2>/dev/null)}\")\n"
           "  candidates=(${candidates:#})\n"
           "  if (( ${#candidates} )); then\n"
           "    compadd -a candidates\n"
           "  else\n"
           "    _files\n"
           "  fi\n"
           "}\n"
           "if [[ \"${funcstack[1]}\" = \"_" + n + "\" ]]; then\n"
           "  _" + n + " \"$@\"\n"
           "else\n"
           "  compdef _" + n + " " + n + "\n"
           "fi\n";
  }
  if (shell == "fish") {
    return "# fish completion for " + n + "\n"
           "function __" + n + "_complete\n"
           "    set -l tokens (commandline -opc)\n"
           "    set -l current (commandline -ct)\n"
           "    $tokens[1] __complete $tokens[2..-1] $current 2>/dev/null\n"
           "end\n"
           "complete -c " + n + " -a '(__" + n + "_complete)'\n";
  }
  return "";
}

std::unique_ptr<Command> newCompletionCmd(const Command& root) {
  const std::string n = root.Name();
  auto comp = std::make_unique<Command>(
      "completion [bash|zsh|fish]", "Print a shell completion script (bash, zsh or fish)",
      "Print a completion script for the named shell. For example:\n\n"
      "  source <(" + n + " completion bash)\n"
      "  " + n + " completion zsh > \"${fpath[1]}/_" + n + "\"\n"
      "  " + n + " completion fish > ~/.config/fish/completions/" + n + ".fish");
  comp->Args = ExactArgs(1);
  comp->Run = [](Command& self, const std::vector<std::string>& args) -> base::Status {
    std::string script = self.Root().CompletionScript(args[0]);
    if (script.empty()) return base::errorf("unknown shell {}: choose bash, zsh or fish", base::quote(args[0]));
    return self.IO().out->write(script);
  };
  return comp;
}

std::unique_ptr<Command> newCompleteCmd() {
  auto c = std::make_unique<Command>("__complete", "Print completion candidates");
  c->Hidden = true;
  c->Args = ArbitraryArgs();
  c->Run = [](Command& self, const std::vector<std::string>& args) -> base::Status {
    std::string out;
    for (const auto& cand : self.Root().CompletionCandidates(args)) out += cand + "\n";
    return self.IO().out->write(out);
  };
  return c;
}

}  // namespace zv::cli
