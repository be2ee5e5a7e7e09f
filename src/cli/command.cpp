// The command tree: positional rules, options, commands and their built-ins.
// Parsing is in command_parse.cpp, help in command_help.cpp and completion in
// command_completion.cpp.
#include "cli/command.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "base/text.h"
#include "cli/command_internal.h"

namespace zv::cli {

// --- positional rules ---

ArgsRule NoArgs() {
  return [](const Command& cmd, const std::vector<std::string>& args) -> base::Status {
    if (args.empty()) return {};
    return unknownCommand(args[0], cmd);
  };
}

ArgsRule ArbitraryArgs() {
  return [](const Command&, const std::vector<std::string>&) -> base::Status { return {}; };
}

namespace {

// Accepts min to max words; otherwise fails with expectation and the count received.
ArgsRule countRule(size_t min, size_t max, std::string expectation) {
  return [=](const Command&, const std::vector<std::string>& args) -> base::Status {
    if (args.size() >= min && args.size() <= max) return {};
    return base::errorf("{}received {}", expectation, args.size());
  };
}

}  // namespace

ArgsRule ExactArgs(size_t n) { return countRule(n, n, fmt::format("accepts {} arg(s), ", n)); }

ArgsRule MaximumNArgs(size_t n) { return countRule(0, n, fmt::format("accepts at most {} arg(s), ", n)); }

ArgsRule RangeArgs(size_t min, size_t max) {
  return countRule(min, max, fmt::format("accepts between {} and {} arg(s), ", min, max));
}

namespace {

// A word that may be a secret: a platform token ("zvt_..."), or a long run of
// token characters that mixes letters and digits.
bool looksLikeToken(std::string_view word) {
  auto lower = base::ToLower(word.substr(0, 4));
  if (lower.starts_with("zvt_") || lower.starts_with("zv_")) return true;
  if (word.size() < 24) return false;
  bool letter = false, digit = false;
  for (unsigned char c : word) {
    if (std::isalpha(c)) {
      letter = true;
    } else if (std::isdigit(c)) {
      digit = true;
    } else if (std::string_view("-_.~+/=").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return letter && digit;
}

}  // namespace

base::Error unknownCommand(std::string_view word, const Command& at) {
  // A token pasted after `zv login` must not be echoed into a terminal or a CI log.
  if (looksLikeToken(word))
    return base::errorf("unexpected argument for {} (not shown: it looks like an API token)",
                        base::quote(at.CommandPath()));
  std::vector<std::string> names;
  for (const Command* c : visibleCommands(at)) names.push_back(c->Name());
  return base::errorf("unknown command {} for {}{}", base::quote(word), base::quote(at.CommandPath()),
                      didYouMean(word, names));
}

size_t editDistance(std::string_view a, std::string_view b) {
  // Optimal string alignment: a swap of two neighbours ("deplyo") is one edit.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

std::string closest(std::string_view word, const std::vector<std::string>& candidates) {
  constexpr size_t kMaxEdits = 2;
  std::string best;
  size_t bestDistance = kMaxEdits + 1;
  for (const std::string& c : candidates) {
    const size_t d = editDistance(word, c);
    if (d == 0) return "";
    if (d < bestDistance) best = c, bestDistance = d;
  }
  return best;
}

std::string didYouMean(std::string_view word, const std::vector<std::string>& candidates,
                       std::string_view prefix) {
  const std::string near = closest(word, candidates);
  if (near.empty()) return "";
  return fmt::format(" \u2014 did you mean {}?", base::quote(std::string(prefix) + near));
}

// --- options ---

std::string Flag::typeName() const {
  switch (kind) {
    case FlagKind::Bool:
      return "";
    case FlagKind::String:
      return "string";
    case FlagKind::Int:
      return "int";
    case FlagKind::StringList:
      return "strings";
    case FlagKind::StringArray:
      return "stringArray";
  }
  return "";
}

Flag& FlagSet::add(FlagKind kind, FlagTarget target, std::string name, std::string shorthand,
                   std::string usage, std::string defaultText) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name), f->shorthand = std::move(shorthand), f->usage = std::move(usage);
  f->kind = kind;
  f->target = target;
  f->defaultText = std::move(defaultText);
  flags_.push_back(std::move(f));
  return *flags_.back();
}

Flag& FlagSet::Bool(bool* p, std::string name, std::string shorthand, bool value, std::string usage) {
  *p = value;
  return add(FlagKind::Bool, p, std::move(name), std::move(shorthand), std::move(usage), value ? "true" : "");
}

Flag& FlagSet::String(std::string* p, std::string name, std::string shorthand, std::string value,
                      std::string usage) {
  std::string defaultText = value.empty() ? "" : base::quote(value);
  *p = std::move(value);
  return add(FlagKind::String, p, std::move(name), std::move(shorthand), std::move(usage),
             std::move(defaultText));
}

Flag& FlagSet::Int(int64_t* p, std::string name, std::string shorthand, int64_t value, std::string usage) {
  *p = value;
  return add(FlagKind::Int, p, std::move(name), std::move(shorthand), std::move(usage),
             value != 0 ? std::to_string(value) : "");
}

Flag& FlagSet::StringList(std::vector<std::string>* p, std::string name, std::string shorthand,
                          std::vector<std::string> value, std::string usage) {
  std::string defaultText = value.empty() ? "" : "[" + base::Join(value, ",") + "]";
  *p = std::move(value);
  return add(FlagKind::StringList, p, std::move(name), std::move(shorthand), std::move(usage),
             std::move(defaultText));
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

Flag* FlagSet::LookupShorthand(std::string_view letter) const {
  if (letter.empty()) return nullptr;
  for (const auto& f : flags_)
    if (f->shorthand == letter) return f.get();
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

namespace {

// The option find picks as cmd sees options: its own, then its and its ancestors' persistent ones.
template <class Find>
Flag* lookupInScope(const Command& cmd, Find find) {
  if (Flag* f = find(cmd.Flags())) return f;
  for (const Command* c = &cmd; c; c = c->Parent())
    if (Flag* f = find(c->PersistentFlags())) return f;
  return nullptr;
}

}  // namespace

Flag* Command::LookupFlag(std::string_view name) const {
  return lookupInScope(*this, [name](const FlagSet& set) { return set.Lookup(name); });
}

Flag* Command::LookupShorthand(std::string_view letter) const {
  return lookupInScope(*this, [letter](const FlagSet& set) { return set.LookupShorthand(letter); });
}

bool Command::Changed(std::string_view name) const {
  const Flag* f = LookupFlag(name);
  return f && f->changed;
}

const base::Streams& Command::IO() const { return parent_ ? parent_->IO() : io_; }
const base::Context& Command::Context() const { return parent_ ? parent_->Context() : ctx_; }

std::vector<const Flag*> visibleFlags(const Command& cmd, bool inheritedOnly) {
  std::vector<const Flag*> out;
  auto take = [&out](const FlagSet& set) {
    for (const auto& f : set.all())
      if (!f->hidden) out.push_back(f.get());
  };
  if (!inheritedOnly) {
    take(cmd.Flags());
    take(cmd.PersistentFlags());
  } else {
    for (const Command* c = cmd.Parent(); c; c = c->Parent()) take(c->PersistentFlags());
  }
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

std::vector<const Command*> visibleCommands(const Command& cmd) {
  std::vector<const Command*> out;
  for (const auto& c : cmd.Commands())
    if (!c->Hidden) out.push_back(c.get());
  std::sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

// --- built-in commands and options ---

void Command::addBuiltins() {
  if (builtinsAdded_) return;
  builtinsAdded_ = true;
  local_.Bool(&helpFlag_, "help", "h", false, "help for " + Name());
  if (!parent_) {
    if (!Version.empty()) local_.Bool(&versionFlag_, "version", "v", false, "version for " + Name());
    auto addBuiltin = [this](std::unique_ptr<Command> c) {
      if (FindCommand(c->Name())) return;
      c->builtin_ = true;
      AddCommand(std::move(c));
    };
    if (!children_.empty()) addBuiltin(newHelpCmd(*this));
    addBuiltin(newCompletionCmd(*this));
    addBuiltin(newCompleteCmd());
  }
  for (auto& c : children_) c->addBuiltins();
}

}  // namespace zv::cli
