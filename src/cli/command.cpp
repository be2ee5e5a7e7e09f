// Every run builds a CLI11 app tree that mirrors the command tree: each app
// gets its command's local options plus the persistent options of the command
// and of all its ancestors, bound to per-run storage. After CLI11 has parsed,
// the values are applied level by level from the root to the chosen command,
// so an option given after the subcommand name overrides (or, for lists,
// extends) the same option given before it, and each Flag learns whether it
// was given. CLI11 never prints and never exits: its exceptions become errors
// worded the way the rest of the program words them.
#include "cli/command.h"

#include <algorithm>
#include <deque>
#include <map>

#include <CLI/CLI.hpp>

#include "base/text.h"

namespace zv::cli {

// --- positional rules ---

ArgsRule NoArgs() {
  return [](const Command& cmd, const std::vector<std::string>& args) -> base::Status {
    if (args.empty()) return {};
    return base::errorf("unknown command {} for {}", base::quote(args[0]), base::quote(cmd.CommandPath()));
  };
}

ArgsRule ArbitraryArgs() {
  return [](const Command&, const std::vector<std::string>&) -> base::Status { return {}; };
}

ArgsRule ExactArgs(size_t n) {
  return [n](const Command&, const std::vector<std::string>& args) -> base::Status {
    if (args.size() != n) return base::errorf("accepts {} arg(s), received {}", n, args.size());
    return {};
  };
}

ArgsRule MinimumNArgs(size_t n) {
  return [n](const Command&, const std::vector<std::string>& args) -> base::Status {
    if (args.size() < n) return base::errorf("requires at least {} arg(s), only received {}", n, args.size());
    return {};
  };
}

ArgsRule MaximumNArgs(size_t n) {
  return [n](const Command&, const std::vector<std::string>& args) -> base::Status {
    if (args.size() > n) return base::errorf("accepts at most {} arg(s), received {}", n, args.size());
    return {};
  };
}

ArgsRule RangeArgs(size_t min, size_t max) {
  return [min, max](const Command&, const std::vector<std::string>& args) -> base::Status {
    if (args.size() < min || args.size() > max)
      return base::errorf("accepts between {} and {} arg(s), received {}", min, max, args.size());
    return {};
  };
}

// --- flags ---

std::string Flag::typeName() const {
  switch (kind) {
    case FlagKind::Bool: return "";
    case FlagKind::String: return "string";
    case FlagKind::Int: return "int";
    case FlagKind::StringList: return "strings";
    case FlagKind::StringArray: return "stringArray";
  }
  return "";
}

namespace {

std::string listDefault(const std::vector<std::string>& v) {
  if (v.empty()) return "";
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + v[i];
  return s + "]";
}

}  // namespace

Flag& FlagSet::add(std::unique_ptr<Flag> f) {
  flags_.push_back(std::move(f));
  return *flags_.back();
}

Flag& FlagSet::Bool(bool* p, std::string name, std::string shorthand, bool value, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name), f->shorthand = std::move(shorthand), f->usage = std::move(usage);
  f->kind = FlagKind::Bool;
  f->boolTarget = p;
  *p = value;
  if (value) f->defaultText = "true";
  return add(std::move(f));
}

Flag& FlagSet::String(std::string* p, std::string name, std::string shorthand, std::string value, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name), f->shorthand = std::move(shorthand), f->usage = std::move(usage);
  f->kind = FlagKind::String;
  f->stringTarget = p;
  if (!value.empty()) f->defaultText = base::quote(value);
  *p = std::move(value);
  return add(std::move(f));
}

Flag& FlagSet::Int(int64_t* p, std::string name, std::string shorthand, int64_t value, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name), f->shorthand = std::move(shorthand), f->usage = std::move(usage);
  f->kind = FlagKind::Int;
  f->intTarget = p;
  *p = value;
  if (value != 0) f->defaultText = std::to_string(value);
  return add(std::move(f));
}

Flag& FlagSet::StringList(std::vector<std::string>* p, std::string name, std::string shorthand,
                          std::vector<std::string> value, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name), f->shorthand = std::move(shorthand), f->usage = std::move(usage);
  f->kind = FlagKind::StringList;
  f->listTarget = p;
  f->defaultText = listDefault(value);
  *p = std::move(value);
  return add(std::move(f));
}

Flag& FlagSet::StringArray(std::vector<std::string>* p, std::string name, std::string shorthand,
                           std::vector<std::string> value, std::string usage) {
  Flag& f = StringList(p, std::move(name), std::move(shorthand), std::move(value), std::move(usage));
  f.kind = FlagKind::StringArray;
  return f;
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_)
    if (f->name == name) return f.get();
  return nullptr;
}

// --- commands ---

Command::Command(std::string use, std::string shortText, std::string longText)
    : Use(std::move(use)), Short(std::move(shortText)), Long(std::move(longText)), Args(NoArgs()) {}

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command* Command::FindCommand(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
    for (const auto& a : c->Aliases)
      if (a == name) return c.get();
  }
  return nullptr;
}

Command& Command::Root() { return parent_ ? parent_->Root() : *this; }
const Command& Command::Root() const { return parent_ ? parent_->Root() : *this; }

std::string Command::Name() const { return Use.substr(0, Use.find(' ')); }

std::string Command::CommandPath() const { return parent_ ? parent_->CommandPath() + " " + Name() : Name(); }

Flag* Command::LookupFlag(std::string_view name) const {
  if (Flag* f = local_.Lookup(name)) return f;
  for (const Command* c = this; c; c = c->parent_)
    if (Flag* f = c->persistent_.Lookup(name)) return f;
  return nullptr;
}

bool Command::Changed(std::string_view name) const {
  const Flag* f = LookupFlag(name);
  return f && f->changed;
}

const base::Streams& Command::IO() const { return parent_ ? parent_->IO() : io_; }
const base::Context& Command::Context() const { return parent_ ? parent_->Context() : ctx_; }

// --- built-in commands and options ---

void Command::addBuiltins() {
  if (builtinsAdded_) return;
  builtinsAdded_ = true;
  local_.Bool(&helpFlag_, "help", "h", false, "help for " + Name());
  if (!parent_) {
    if (!Version.empty()) local_.Bool(&versionFlag_, "version", "v", false, "version for " + Name());
    if (!children_.empty() && !FindCommand("help")) {
      auto help = std::make_unique<Command>("help [command]", "Help about any command",
                                            "Help provides help for any command in the application.\n"
                                            "Simply type " + Name() + " help [path to command] for full details.");
      help->Args = ArbitraryArgs();
      help->builtin_ = true;
      help->Run = [](Command& self, const std::vector<std::string>& args) -> base::Status {
        Command* target = &self.Root();
        for (const auto& a : args) {
          Command* next = target->FindCommand(a);
          if (!next) return base::errorf("unknown help topic {}", base::quote(a));
          target = next;
        }
        return self.IO().out->write(target->HelpText());
      };
      AddCommand(std::move(help));
    }
    if (!FindCommand("completion")) {
      auto comp = std::make_unique<Command>(
          "completion [bash|zsh|fish]", "Print a shell completion script (bash, zsh or fish)",
          "Print a completion script for the named shell. For example:\n\n"
          "  source <(" + Name() + " completion bash)\n"
          "  " + Name() + " completion zsh > \"${fpath[1]}/_" + Name() + "\"\n"
          "  " + Name() + " completion fish > ~/.config/fish/completions/" + Name() + ".fish");
      comp->Args = ExactArgs(1);
      comp->builtin_ = true;
      comp->Run = [](Command& self, const std::vector<std::string>& args) -> base::Status {
        std::string script = self.Root().CompletionScript(args[0]);
        if (script.empty()) return base::errorf("unknown shell {}: choose bash, zsh or fish", base::quote(args[0]));
        return self.IO().out->write(script);
      };
      AddCommand(std::move(comp));
    }
    if (!FindCommand("__complete")) {
      auto c = std::make_unique<Command>("__complete", "Print completion candidates");
      c->Hidden = true;
      c->builtin_ = true;
      c->Args = ArbitraryArgs();
      c->Run = [](Command& self, const std::vector<std::string>& args) -> base::Status {
        std::string out;
        for (const auto& cand : self.Root().CompletionCandidates(args)) out += cand + "\n";
        return self.IO().out->write(out);
      };
      AddCommand(std::move(c));
    }
  }
  for (auto& c : children_) c->addBuiltins();
}

std::vector<const Flag*> Command::visibleFlags(bool inheritedOnly) const {
  std::vector<const Flag*> out;
  if (!inheritedOnly) {
    for (const auto& f : local_.all()) out.push_back(f.get());
    for (const auto& f : persistent_.all()) out.push_back(f.get());
  } else {
    for (const Command* c = parent_; c; c = c->parent_)
      for (const auto& f : c->persistent_.all()) out.push_back(f.get());
  }
  out.erase(std::remove_if(out.begin(), out.end(), [](const Flag* f) { return f->hidden; }), out.end());
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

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

std::string flagTable(const std::vector<const Flag*>& flags) {
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const Flag* f : flags) {
    std::string left = f->shorthand.empty() ? "      --" + f->name : "  -" + f->shorthand + ", --" + f->name;
    auto [valueName, right] = unquoteUsage(*f);
    if (!valueName.empty()) left += " " + valueName;
    if (!f->defaultText.empty()) right += " (default " + f->defaultText + ")";
    width = std::max(width, left.size());
    rows.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (auto& [l, r] : rows) out += l + std::string(width - l.size() + 3, ' ') + r + "\n";
  return out;
}

}  // namespace

std::string Command::HelpText() const {
  std::string out;
  std::string intro = Long.empty() ? Short : Long;
  if (!intro.empty()) out += intro + "\n\n";
  std::vector<const Command*> subs;
  for (const auto& c : children_)
    if (!c->Hidden) subs.push_back(c.get());
  std::sort(subs.begin(), subs.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  out += "Usage:\n";
  std::string pathPrefix = parent_ ? parent_->CommandPath() + " " : "";
  if (Run || subs.empty()) out += "  " + pathPrefix + Use + " [flags]\n";
  if (!subs.empty()) out += "  " + CommandPath() + " [command]\n";
  if (!Aliases.empty()) {
    out += "\nAliases:\n  " + Name();
    for (const auto& a : Aliases) out += ", " + a;
    out += "\n";
  }
  if (!subs.empty()) {
    out += "\nAvailable Commands:\n";
    size_t w = 0;
    for (const Command* c : subs) w = std::max(w, c->Name().size());
    for (const Command* c : subs) out += "  " + c->Name() + std::string(w - c->Name().size() + 2, ' ') + c->Short + "\n";
  }
  if (auto own = visibleFlags(false); !own.empty()) out += "\nFlags:\n" + flagTable(own);
  if (auto inherited = visibleFlags(true); !inherited.empty()) out += "\nGlobal Flags:\n" + flagTable(inherited);
  if (!subs.empty()) out += "\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.\n";
  return out;
}

// --- completion ---

std::vector<std::string> Command::CompletionCandidates(const std::vector<std::string>& words) const {
  const Command* cur = this;
  std::string partial = words.empty() ? "" : words.back();
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") break;
    if (w.size() > 1 && w[0] == '-') {
      if (w.find('=') != std::string::npos) continue;
      const Flag* f = nullptr;
      if (w.rfind("--", 0) == 0) {
        f = cur->LookupFlag(w.substr(2));
      } else if (w.size() == 2) {
        for (const Command* c = cur; c && !f; c = c->parent_)
          for (const FlagSet* fs : {&c->local_, &c->persistent_}) {
            if (c != cur && fs == &c->local_) continue;
            for (const auto& fl : fs->all())
              if (fl->shorthand == w.substr(1)) f = fl.get();
          }
      }
      if (f && f->kind != FlagKind::Bool) ++i;  // its value
      continue;
    }
    if (const Command* next = cur->FindCommand(w)) cur = next;
  }
  std::vector<std::string> out;
  if (!partial.empty() && partial[0] == '-') {
    std::vector<const Flag*> flags = cur->visibleFlags(false);
    for (const Flag* f : cur->visibleFlags(true)) flags.push_back(f);
    for (const Flag* f : flags) {
      std::string longName = "--" + f->name;
      if (longName.rfind(partial, 0) == 0) out.push_back(longName);
    }
  } else {
    for (const auto& c : cur->children_)
      if (!c->Hidden && c->Name().rfind(partial, 0) == 0) out.push_back(c->Name());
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

// --- parsing ---

// One CLI11 option of one level, and what it collected.
struct Binding {
  Flag* flag = nullptr;
  Command* level = nullptr;
  CLI::Option* opt = nullptr;
  bool b = false;
  std::string s;
  std::vector<std::string> list;
};

struct ParseRun {
  std::deque<Binding> bindings;
  std::map<CLI::App*, Command*> commandOf;
  std::map<Command*, std::vector<std::string>> positionals;

  static std::string names(const Flag& f) {
    return f.shorthand.empty() ? "--" + f.name : "-" + f.shorthand + ",--" + f.name;
  }

  void bind(CLI::App* app, Command* level, Flag* f) {
    Binding& b = bindings.emplace_back();
    b.flag = f;
    b.level = level;
    switch (f->kind) {
      case FlagKind::Bool:
        b.opt = app->add_flag(names(*f), b.b);
        break;
      case FlagKind::String:
      case FlagKind::Int:
        b.opt = app->add_option(names(*f), b.s)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        break;
      case FlagKind::StringList:
      case FlagKind::StringArray:
        b.opt = app->add_option(names(*f), b.list)
                    ->expected(1)
                    ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                    ->allow_extra_args(false);
        if (f->kind == FlagKind::StringList) b.opt->delimiter(',');
        break;
    }
  }

  void build(CLI::App* app, Command* cmd) {
    commandOf[app] = cmd;
    app->set_help_flag();
    app->set_help_all_flag();
    app->allow_extras(false);
    for (const auto& f : cmd->local_.all()) bind(app, cmd, f.get());
    for (const Command* c = cmd; c; c = c->parent_)
      for (const auto& f : c->persistent_.all()) bind(app, cmd, f.get());
    if (cmd->children_.empty()) {
      app->add_option("zv-positional-args", positionals[cmd])->expected(0, -1);
    }
    for (auto& child : cmd->children_) {
      CLI::App* sub = app->add_subcommand(child->Name(), child->Short);
      for (const auto& a : child->Aliases) sub->alias(a);
      build(sub, child.get());
    }
  }
};

namespace {

// A shorthand flag of cmd as cmd sees it: its own, then ancestors' persistent ones.
Flag* lookupShorthand(const Command* cmd, const std::string& letter) {
  for (const auto& f : cmd->Flags().all())
    if (f->shorthand == letter) return f.get();
  for (const Command* c = cmd; c; c = c->Parent())
    for (const auto& f : c->PersistentFlags().all())
      if (f->shorthand == letter) return f.get();
  return nullptr;
}

// The command the words select, walking subcommand names and stepping over
// options and their values the way the parser will.
Command* walkTo(Command* root, const std::vector<std::string>& args) {
  Command* cur = root;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.size() > 1 && a[0] == '-') {
      if (a.rfind("--", 0) == 0) {
        if (a.find('=') != std::string::npos) continue;
        Flag* f = cur->LookupFlag(a.substr(2));
        if (f && f->kind != FlagKind::Bool) ++i;
        continue;
      }
      for (size_t k = 1; k < a.size(); ++k) {
        Flag* f = lookupShorthand(cur, a.substr(k, 1));
        if (!f) break;
        if (f->kind != FlagKind::Bool) {
          if (k + 1 == a.size()) ++i;  // the value is the next word
          break;
        }
      }
      continue;
    }
    if (cur->Commands().empty()) continue;  // a positional argument of a leaf
    Command* next = cur->FindCommand(a);
    if (!next) break;
    cur = next;
  }
  return cur;
}

std::string firstWordAfterColon(const std::string& msg) {
  auto colon = msg.find(": ");
  std::string rest = colon == std::string::npos ? msg : msg.substr(colon + 2);
  return rest.substr(0, rest.find(' '));
}

base::Error parseFailure(const CLI::ParseError& e, Command* root, const std::vector<std::string>& args) {
  std::string msg = e.what();
  if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
    std::string word = firstWordAfterColon(msg);
    if (word.rfind("--", 0) == 0) return base::errorf("unknown flag: {}", word.substr(0, word.find('=')));
    if (word.size() > 1 && word[0] == '-') return base::errorf("unknown shorthand flag: '{}' in {}", word.substr(1, 1), word);
    Command* at = walkTo(root, args);
    return base::errorf("unknown command {} for {}", base::quote(word), base::quote(at->CommandPath()));
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) && msg.find("required") != std::string::npos &&
      msg.find("missing") != std::string::npos) {
    return base::errorf("flag needs an argument: {}", msg.substr(0, msg.find(':')));
  }
  return base::newError(msg);
}

// "--name=" would make CLI11 take the next word as the value; an explicit empty
// value is a value, so split it into "--name" and "".
std::vector<std::string> splitEmptyAssignments(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  bool positionalOnly = false;
  for (const auto& a : args) {
    if (a == "--") positionalOnly = true;
    if (!positionalOnly && a.size() > 3 && a.rfind("--", 0) == 0 && a.back() == '=' &&
        a.find('=') == a.size() - 1) {
      out.push_back(a.substr(0, a.size() - 1));
      out.emplace_back();
      continue;
    }
    out.push_back(a);
  }
  return out;
}

base::Status parseInt(const std::string& text, const std::string& flag, int64_t& out) {
  try {
    size_t used = 0;
    long long v = std::stoll(text, &used, 10);
    if (used != text.size()) throw std::invalid_argument("trailing");
    out = v;
    return {};
  } catch (const std::exception&) {
    return base::errorf("invalid argument {} for \"--{}\" flag: not an integer", base::quote(text), flag);
  }
}

}  // namespace

base::Status Command::Execute(const base::Context& ctx, std::vector<std::string> args) {
  ctx_ = ctx;
  addBuiltins();
  // The shell hands over half-typed words ("--con"): no option parsing for them.
  if (!args.empty() && args[0] == "__complete") {
    if (Command* c = FindCommand("__complete"))
      return c->Run(*c, std::vector<std::string>(args.begin() + 1, args.end()));
  }
  args = splitEmptyAssignments(args);

  // Words after "--" are positional arguments of the chosen command, whatever they look like.
  std::vector<std::string> afterDash;
  if (auto dash = std::find(args.begin(), args.end(), "--"); dash != args.end()) {
    afterDash.assign(dash + 1, args.end());
    args.erase(dash, args.end());
  }

  CLI::App app(Short, Name());
  ParseRun run;
  run.build(&app, this);
  // Only the subcommands on the chosen path stay enabled, so a word after the
  // chosen command that names another command is a positional argument.
  Command* chosen = walkTo(this, args);
  std::vector<Command*> onPath;
  for (Command* c = chosen; c; c = c->parent_) onPath.push_back(c);
  for (auto& [capp, cmd] : run.commandOf)
    if (capp != &app && std::find(onPath.begin(), onPath.end(), cmd) == onPath.end()) capp->disabled();
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    return parseFailure(e, this, args);
  }

  // The chosen path, root first.
  std::vector<CLI::App*> path{&app};
  for (;;) {
    auto subs = path.back()->get_subcommands();
    if (subs.empty()) break;
    path.push_back(subs.front());
  }
  Command* leaf = run.commandOf[path.back()];

  std::map<Flag*, bool> assigned;
  for (CLI::App* level : path) {
    Command* cmd = run.commandOf[level];
    for (Binding& b : run.bindings) {
      if (b.level != cmd || b.opt->count() == 0) continue;
      Flag* f = b.flag;
      bool local = cmd->local_.Lookup(f->name) == f;
      if (cmd != leaf && local) return base::errorf("unknown flag: --{}", f->name);
      switch (f->kind) {
        case FlagKind::Bool: *f->boolTarget = b.b; break;
        case FlagKind::String: *f->stringTarget = b.s; break;
        case FlagKind::Int: ZV_TRY(parseInt(b.s, f->name, *f->intTarget)); break;
        case FlagKind::StringList:
        case FlagKind::StringArray:
          if (!assigned[f]) f->listTarget->clear();
          for (auto& v : b.list)
            if (!(f->kind == FlagKind::StringList && v.empty())) f->listTarget->push_back(v);
          break;
      }
      assigned[f] = true;
      f->changed = true;
    }
  }

  if (leaf->helpFlag_) return IO().out->write(leaf->HelpText());
  if (leaf == this && versionFlag_) return base::print(*IO().out, "{} version {}\n", Name(), Version);

  std::vector<std::string> positional = run.positionals[leaf];
  if (!afterDash.empty()) {
    if (!leaf->children_.empty())
      return base::errorf("unknown command {} for {}", base::quote(afterDash[0]), base::quote(leaf->CommandPath()));
    positional.insert(positional.end(), afterDash.begin(), afterDash.end());
  }
  if (leaf->Args) ZV_TRY(leaf->Args(*leaf, positional));

  if (!leaf->builtin_) {
    for (Command* c = leaf; c; c = c->parent_) {
      if (c->PersistentPreRun) {
        ZV_TRY(c->PersistentPreRun(*leaf, positional));
        break;
      }
    }
  }
  if (!leaf->Run) return IO().out->write(leaf->HelpText());
  return leaf->Run(*leaf, positional);
}

}  // namespace zv::cli
