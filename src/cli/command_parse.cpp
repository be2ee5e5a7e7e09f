// Parsing. Every run builds a CLI11 app tree that mirrors the command tree:
// each app gets its command's local options plus the persistent options of the
// command and of all its ancestors, bound to per-run storage, and takes at most
// one subcommand, so that CLI11 alone decides which command the words select
// (a word after the chosen command that names another command is a positional
// argument or an unknown command, never a second command). After CLI11 has
// parsed, the values are applied level by level from the root to the chosen
// command, so an option given after the subcommand name overrides (or, for
// lists, extends) the same option given before it, and each Flag learns
// whether it was given. CLI11 never prints and never exits: its exceptions,
// told apart by type, become errors worded the way the rest of the program
// words them.
#include <algorithm>
#include <deque>
#include <map>

#include <CLI/CLI.hpp>

#include "base/text.h"
#include "cli/command.h"
#include "cli/command_internal.h"

namespace zv::cli {
namespace {

// The words of a command line: those CLI11 parses and, after "--", the
// positional arguments of the chosen command, whatever they look like.
struct Words {
  std::vector<std::string> options;
  std::vector<std::string> afterDash;
};

// "--name=" would make CLI11 take the next word as the value; an explicit empty
// value is a value, so it becomes "--name" and "".
Words splitWords(const std::vector<std::string>& args) {
  Words w;
  auto dash = std::find(args.begin(), args.end(), "--");
  for (auto it = args.begin(); it != dash; ++it) {
    const std::string& a = *it;
    if (a.size() > 3 && a.rfind("--", 0) == 0 && a.find('=') == a.size() - 1) {
      w.options.push_back(a.substr(0, a.size() - 1));
      w.options.emplace_back();
    } else {
      w.options.push_back(a);
    }
  }
  if (dash != args.end()) w.afterDash.assign(dash + 1, args.end());
  return w;
}

// One CLI11 option of one level, and what it collected.
struct Binding {
  Flag* flag = nullptr;
  const Command* level = nullptr;
  CLI::Option* opt = nullptr;
  bool b = false;
  std::string s;
  std::vector<std::string> list;
};

base::Status parseInt(const std::string& text, const Flag& f, int64_t& out) {
  try {
    size_t used = 0;
    long long v = std::stoll(text, &used, 10);
    if (used == text.size()) {
      out = v;
      return {};
    }
  } catch (const std::exception&) {
  }
  return base::errorf("invalid argument {} for \"--{}\" flag: not an integer", base::quote(text), f.name);
}

// One parse of one command line over a CLI11 app tree built for it.
class ParseRun {
 public:
  // lenient: words no command takes are left over instead of failing.
  ParseRun(const Command& root, bool lenient) : app_(root.Short, root.Name()), lenient_(lenient) {
    build(&app_, root);
  }

  // Throws what CLI11 throws (CLI::ParseError).
  void parse(const std::vector<std::string>& words) {
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    app_.parse(reversed);
  }

  // The levels CLI11 entered, root first; after a failure, as far as it got.
  std::vector<CLI::App*> path() {
    std::vector<CLI::App*> out{&app_};
    for (auto subs = app_.get_subcommands(); !subs.empty(); subs = out.back()->get_subcommands())
      out.push_back(subs.front());
    return out;
  }
  const Command& commandOf(CLI::App* level) const { return *commandOf_.at(level); }
  const std::vector<std::string>& positionals(const Command& cmd) { return positionals_[&cmd]; }

  // The parse failure e, in the program's words.
  base::Error failure(const CLI::ParseError& e, const std::vector<std::string>& words);
  // Writes the collected values into the flags of the levels on path.
  base::Status apply(const std::vector<CLI::App*>& path);

 private:
  static std::string names(const Flag& f) {
    return f.shorthand.empty() ? "--" + f.name : "-" + f.shorthand + ",--" + f.name;
  }

  void bind(CLI::App* app, const Command& level, Flag* f);
  void build(CLI::App* app, const Command& cmd);

  CLI::App app_;
  bool lenient_;
  std::deque<Binding> bindings_;
  std::map<const CLI::App*, const Command*> commandOf_;
  std::map<const Command*, std::vector<std::string>> positionals_;
};

void ParseRun::bind(CLI::App* app, const Command& level, Flag* f) {
  Binding& b = bindings_.emplace_back();
  b.flag = f;
  b.level = &level;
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

void ParseRun::build(CLI::App* app, const Command& cmd) {
  commandOf_[app] = &cmd;
  app->set_help_flag();
  app->set_help_all_flag();
  app->allow_extras(lenient_);
  app->require_subcommand(0, 1);
  for (const auto& f : cmd.Flags().all()) bind(app, cmd, f.get());
  for (const Command* c = &cmd; c; c = c->Parent())
    for (const auto& f : c->PersistentFlags().all()) bind(app, cmd, f.get());
  if (cmd.Commands().empty()) app->add_option("zv-positional-args", positionals_[&cmd])->expected(0, -1);
  for (const auto& child : cmd.Commands()) {
    CLI::App* sub = app->add_subcommand(child->Name(), child->Short);
    for (const auto& a : child->Aliases) sub->alias(a);
    build(sub, *child);
  }
}

// The long options cmd takes: its own, its persistent ones and its ancestors', help included.
std::vector<std::string> flagNames(const Command& cmd) {
  std::vector<std::string> names;
  for (const Flag* f : visibleFlags(cmd, false)) names.push_back(f->name);
  for (const Flag* f : visibleFlags(cmd, true)) names.push_back(f->name);
  return names;
}

base::Error ParseRun::failure(const CLI::ParseError& e, const std::vector<std::string>& words) {
  if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
    // CLI11 stops at the first level, root first, with words it could not
    // place; the word named is the last of them.
    for (CLI::App* level : path()) {
      std::vector<std::string> left = level->remaining(false);
      if (left.empty()) continue;
      const std::string& word = left.back();
      if (word.rfind("--", 0) == 0) {
        const std::string name = word.substr(0, word.find('='));
        return base::errorf("unknown flag: {}{}", name,
                            didYouMean(name.substr(2), flagNames(commandOf(level)), "--"));
      }
      if (word.size() > 1 && word[0] == '-')
        return base::errorf("unknown shorthand flag: '{}' in {}", word.substr(1, 1), word);
      return unknownCommand(word, commandOf(level));
    }
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) && !words.empty()) {
    // CLI11 finds a value missing only when the words have run out: the option
    // is the last word's (its last letter, for a bundle of shorthands).
    const std::string& last = words.back();
    const Command& at = commandOf(path().back());
    const Flag* f = last.rfind("--", 0) == 0 ? at.LookupFlag(last.substr(2))
                                             : at.LookupShorthand(last.substr(last.size() - 1));
    if (f) return base::errorf("flag needs an argument: --{}", f->name);
  }
  if (dynamic_cast<const CLI::ConversionError*>(&e)) {
    // Only a boolean option converts its value: the first one given a value that is not one.
    for (CLI::App* level : path()) {
      for (const Binding& b : bindings_) {
        if (b.level != &commandOf(level) || b.flag->kind != FlagKind::Bool || b.opt->count() == 0) continue;
        try {
          (void)b.opt->as<bool>();
        } catch (const CLI::ConversionError&) {
          return base::errorf("invalid argument {} for \"--{}\" flag: not a boolean",
                              base::quote(b.opt->results().back()), b.flag->name);
        }
      }
    }
  }
  return base::newError(e.what());
}

base::Status ParseRun::apply(const std::vector<CLI::App*>& path) {
  const Command& leaf = commandOf(path.back());
  std::map<const Flag*, bool> assigned;
  for (CLI::App* level : path) {
    const Command& cmd = commandOf(level);
    for (const Binding& b : bindings_) {
      if (b.level != &cmd || b.opt->count() == 0) continue;
      Flag* f = b.flag;
      if (&cmd != &leaf && cmd.Flags().Lookup(f->name) == f)
        return base::errorf("unknown flag: --{}", f->name);
      base::Status st;
      std::visit(
          [&](auto* target) {
            using T = std::remove_pointer_t<decltype(target)>;
            if constexpr (std::is_same_v<T, bool>) {
              *target = b.b;
            } else if constexpr (std::is_same_v<T, std::string>) {
              *target = b.s;
            } else if constexpr (std::is_same_v<T, int64_t>) {
              st = parseInt(b.s, *f, *target);
            } else {
              if (!assigned[f]) target->clear();
              for (const auto& v : b.list)
                if (!(f->kind == FlagKind::StringList && v.empty())) target->push_back(v);
            }
          },
          f->target);
      ZV_TRY(st);
      assigned[f] = true;
      f->changed = true;
    }
  }
  return {};
}

}  // namespace

const Command& selectCommand(const Command& root, const std::vector<std::string>& words) {
  ParseRun run(root, true);
  try {
    run.parse(splitWords(words).options);
  } catch (const CLI::Error&) {
    // the path stays as far as CLI11 got
  }
  return run.commandOf(run.path().back());
}

base::Status Command::Execute(const base::Context& ctx, std::vector<std::string> args) {
  ctx_ = ctx;
  addBuiltins();
  // The shell hands over half-typed words ("--con"): no option parsing for them.
  if (!args.empty() && args[0] == "__complete") {
    if (Command* c = FindCommand("__complete"))
      return c->Run(*c, std::vector<std::string>(args.begin() + 1, args.end()));
  }
  Words words = splitWords(args);
  ParseRun run(*this, false);
  try {
    run.parse(words.options);
  } catch (const CLI::ParseError& e) {
    return run.failure(e, words.options);
  }
  std::vector<CLI::App*> path = run.path();
  ZV_TRY(run.apply(path));
  // The tree is this root's, so the chosen command is ours to run.
  Command& leaf = const_cast<Command&>(run.commandOf(path.back()));

  if (leaf.helpFlag_) return IO().out->write(leaf.HelpText());
  if (&leaf == this && versionFlag_) return base::print(*IO().out, "{} version {}\n", Name(), Version);

  std::vector<std::string> positional = run.positionals(leaf);
  if (!words.afterDash.empty()) {
    if (!leaf.children_.empty()) return unknownCommand(words.afterDash[0], leaf);
    positional.insert(positional.end(), words.afterDash.begin(), words.afterDash.end());
  }
  if (leaf.Args) ZV_TRY(leaf.Args(leaf, positional));

  if (!leaf.builtin_) {
    for (Command* c = &leaf; c; c = c->parent_) {
      if (c->PersistentPreRun) {
        ZV_TRY(c->PersistentPreRun(leaf, positional));
        break;
      }
    }
  }
  if (!leaf.Run) return IO().out->write(leaf.HelpText());
  return leaf.Run(leaf, positional);
}

}  // namespace zv::cli
