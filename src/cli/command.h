// The command layer: a tree of commands with persistent (inherited) and local
// options, one-letter shorthands, list options, "was this option given",
// positional-argument rules, generated help (subcommands in name order), a
// `help` command, a `completion` command (bash, zsh, fish) and --version/-v.
// CLI11 does the tokenising and selects the command; nothing here prints a
// parse failure: Execute returns it as an error for the entry to print.
//
// Adding a later command: write src/cli/<name>.cpp with one constructor that
// receives the shared settings and the streams, and register it in
// NewRootCmd (root.cpp) in the documented order. For example:
//
//   // src/cli/whoami.cpp
//   std::unique_ptr<Command> newWhoamiCmd(Settings& settings, const base::Streams& streams) {
//     auto cmd = std::make_unique<Command>("whoami", "Show the account behind the token");
//     cmd->Args = NoArgs();
//     cmd->Flags().Bool(&settings.someLocalOption, "json", "", false, "print JSON");  // local
//     cmd->Run = [&settings, streams](Command& self, const std::vector<std::string>&) -> base::Status {
//       ZV_ASSIGN_OR_RETURN(Session session, Session::Open(settings));  // cli/session.h
//       if (self.Changed("json")) { ... }
//       return base::print(*streams.out, "{}\n", session.Endpoint());
//     };
//     return cmd;
//   }
//   // root.cpp, in NewRootCmd:  root->AddCommand(newWhoamiCmd(s, streams));
//
// The action runs after the root's pre-run step (project file loaded, global
// settings settled) and gets the command's context through self.Context().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"

namespace zv::cli {

class Command;

// Checks a command's positional arguments.
using ArgsRule = std::function<base::Status(const Command&, const std::vector<std::string>&)>;
ArgsRule NoArgs();
ArgsRule ArbitraryArgs();
ArgsRule ExactArgs(size_t n);
ArgsRule MaximumNArgs(size_t n);
ArgsRule RangeArgs(size_t min, size_t max);

enum class FlagKind { Bool, String, Int, StringList, StringArray };

// The caller's variable that receives an option's value (both list kinds use
// the vector).
using FlagTarget = std::variant<bool*, std::string*, int64_t*, std::vector<std::string>*>;

// One option. Its value lives in the caller's variable; the flag remembers
// whether this run's command line gave it.
struct Flag {
  std::string name;       // long name, without dashes
  std::string shorthand;  // one letter or ""
  std::string usage;
  FlagKind kind = FlagKind::String;
  std::string defaultText;  // shown as (default ...) in help when non-empty
  bool hidden = false;
  bool changed = false;  // given on this run's command line

  FlagTarget target;

  // The value word shown in help ("string", "strings", ...).
  std::string typeName() const;
};

// A command's options of one kind (local or persistent).
class FlagSet {
 public:
  Flag& Bool(bool* p, std::string name, std::string shorthand, bool value, std::string usage);
  Flag& String(std::string* p, std::string name, std::string shorthand, std::string value, std::string usage);
  Flag& Int(int64_t* p, std::string name, std::string shorthand, int64_t value, std::string usage);
  // Repeatable, and one value may hold several items separated by commas.
  Flag& StringList(std::vector<std::string>* p, std::string name, std::string shorthand,
                   std::vector<std::string> value, std::string usage);
  // Repeatable, one item per use (commas kept).
  Flag& StringArray(std::vector<std::string>* p, std::string name, std::string shorthand,
                    std::vector<std::string> value, std::string usage);

  Flag* Lookup(std::string_view name) const;
  // The option whose shorthand is letter; null when there is none.
  Flag* LookupShorthand(std::string_view letter) const;
  const std::vector<std::unique_ptr<Flag>>& all() const { return flags_; }

 private:
  Flag& add(FlagKind kind, FlagTarget target, std::string name, std::string shorthand, std::string usage,
            std::string defaultText);
  std::vector<std::unique_ptr<Flag>> flags_;
};

class Command {
 public:
  using Action = std::function<base::Status(Command&, const std::vector<std::string>&)>;

  Command(std::string use, std::string shortText, std::string longText = "");
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string Use;                   // "deploy [service...]": the first word is the name
  std::string Short;                 // one line for the command list
  std::string Long;                  // the help text's opening; Short when empty
  std::string Version;               // root only: enables --version/-v
  bool Hidden = false;               // left out of help and completion
  std::vector<std::string> Aliases;  // other names that select this command
  ArgsRule Args;                     // NoArgs() unless set
  Action Run;                        // null: the command prints its help
  Action PersistentPreRun;           // runs before the action of this command and every descendant

  FlagSet& Flags() { return local_; }
  FlagSet& PersistentFlags() { return persistent_; }
  const FlagSet& Flags() const { return local_; }
  const FlagSet& PersistentFlags() const { return persistent_; }

  Command& AddCommand(std::unique_ptr<Command> child);
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
  Command* FindCommand(std::string_view name) const;
  Command* Parent() const { return parent_; }
  Command& Root();
  const Command& Root() const;

  std::string Name() const;
  std::string CommandPath() const;  // "zv deploy"

  // The option `name` as this command sees it: its own, then its ancestors'
  // persistent ones. Null when there is none.
  Flag* LookupFlag(std::string_view name) const;
  // The same for a one-letter shorthand.
  Flag* LookupShorthand(std::string_view letter) const;
  // True when the option was given on this run's command line.
  bool Changed(std::string_view name) const;

  // The streams and the context of the running command (the root's).
  const base::Streams& IO() const;
  const base::Context& Context() const;
  void SetIO(base::Streams io) { io_ = io; }

  // Help text of this command.
  std::string HelpText() const;

  // Root only: parses args (without the program name), then runs the pre-run
  // steps and the chosen command's action. Parse failures come back as errors.
  [[nodiscard]] base::Status Execute(const base::Context& ctx, std::vector<std::string> args);

  // The completion script for "bash", "zsh" or "fish"; "" for another shell.
  std::string CompletionScript(std::string_view shell) const;
  // Candidates for the last of words (what the shell has typed so far).
  std::vector<std::string> CompletionCandidates(const std::vector<std::string>& words) const;

 private:
  void addBuiltins();

  FlagSet local_, persistent_;
  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
  base::Streams io_{nullptr, nullptr, nullptr};
  base::Context ctx_;
  bool helpFlag_ = false;
  bool versionFlag_ = false;
  bool builtinsAdded_ = false;
  bool builtin_ = false;  // help, completion: no pre-run step
};

}  // namespace zv::cli
