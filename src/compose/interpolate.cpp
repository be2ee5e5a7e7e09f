#include "compose/interpolate.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "compose/yaml_read.h"

namespace zv::compose {

base::Result<std::string> substituteDepth(std::string_view s, const Lookup& lookup, const OnBlank& onBlank,
                                          int depth);

namespace {

const base::Error kInvalid = base::newError("invalid interpolation format");
constexpr int kMaxNesting = 32;
const base::Error kTooDeep =
    base::newError(fmt::format("substitutions nested more than {} levels deep", kMaxNesting));
// Values quoted in messages are cut to this many bytes (a value may be huge).
constexpr size_t kQuotedBytes = 64;

bool nameStart(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9'); }

// Position of the brace closing the one opened just before `from`, or npos.
size_t closingBrace(std::string_view s, size_t from) {
  int depth = 1;
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] == '{') ++depth;
    else if (s[i] == '}' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// A reference without a default that gave "": told to onBlank, if any.
std::string plainValue(std::string_view name, std::optional<std::string> val, const OnBlank& onBlank) {
  if (onBlank && (!val || val->empty())) onBlank(name, val.has_value());
  return std::move(val).value_or("");
}

base::Result<std::string> braced(std::string_view inner, const Lookup& lookup, const OnBlank& onBlank,
                                 int depth) {
  size_t n = 0;
  if (inner.empty() || !nameStart(inner[0])) return kInvalid;
  while (n < inner.size() && nameChar(inner[n])) ++n;
  std::string name(inner.substr(0, n));
  std::string_view rest = inner.substr(n);
  std::optional<std::string> val = lookup(name);
  if (rest.empty()) return plainValue(name, std::move(val), onBlank);
  bool colon = rest[0] == ':';
  if (colon) rest.remove_prefix(1);
  if (rest.empty()) return kInvalid;
  char op = rest[0];
  std::string_view arg = rest.substr(1);
  bool set = colon ? (val && !val->empty()) : val.has_value();
  auto expand = [&](std::string_view a) -> base::Result<std::string> {
    if (depth >= kMaxNesting) return kTooDeep;  // depth counts the braces around this one
    return substituteDepth(a, lookup, onBlank, depth + 1);
  };
  switch (op) {
    case '-':
      if (set) return *val;
      return expand(arg);
    case '+':
      if (set) return expand(arg);
      return std::string();
    case '?': {
      if (set) return *val;
      ZV_ASSIGN_OR_RETURN(std::string msg, expand(arg));
      if (msg.empty()) return base::errorf("required variable {} is missing a value", name);
      return base::errorf("required variable {} is missing a value: {}", name, msg);
    }
    default:
      return kInvalid;
  }
}

}  // namespace

base::Result<std::string> substituteDepth(std::string_view s, const Lookup& lookup, const OnBlank& onBlank,
                                          int depth) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t d = s.find('$', i);
    if (d == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, d - i));
    if (d + 1 >= s.size()) {
      out.push_back('$');
      i = d + 1;
      continue;
    }
    char c = s[d + 1];
    if (c == '$') {
      out.push_back('$');
      i = d + 2;
    } else if (c == '{') {
      size_t close = closingBrace(s, d + 2);
      if (close == std::string_view::npos) return kInvalid;
      ZV_ASSIGN_OR_RETURN(std::string v, braced(s.substr(d + 2, close - d - 2), lookup, onBlank, depth));
      out += v;
      i = close + 1;
    } else if (nameStart(c)) {
      size_t e = d + 1;
      while (e < s.size() && nameChar(s[e])) ++e;
      std::string_view name = s.substr(d + 1, e - d - 1);
      out += plainValue(name, lookup(name), onBlank);
      i = e;
    } else {
      out.push_back('$');
      i = d + 1;
    }
  }
  return out;
}

base::Result<std::string> Substitute(std::string_view in, const Lookup& lookup, const OnBlank& onBlank) {
  return substituteDepth(in, lookup, onBlank, 0);
}

namespace {

// Variables by name, with whether each is set.
using Vars = std::vector<std::pair<std::string, bool>>;

void addVar(Vars& vars, std::string_view name, bool set) {
  if (std::none_of(vars.begin(), vars.end(), [&](const auto& u) { return u.first == name; }))
    vars.emplace_back(std::string(name), set);
}

// The dotted path of the value being substituted, built only for messages.
std::string pathText(const std::vector<std::string_view>& keys) {
  std::string out;
  for (std::string_view k : keys) {
    if (!out.empty() && k.front() != '[') out += '.';
    out += k;
  }
  return out;
}

// s quoted, cut at a rune boundary after kQuotedBytes with "..." after the quote.
std::string quoteCut(std::string_view s) {
  if (s.size() <= kQuotedBytes) return base::quote(s);
  size_t end = 0;
  for (uint32_t r = 0; end < s.size();) {
    size_t n = base::decodeRune(s, end, r);
    if (n == 0) n = 1;
    if (end + n > kQuotedBytes) break;
    end += n;
  }
  return base::quote(s.substr(0, end)) + "...";
}

// "variable X is not set", "variable X is empty", "variables X, Y are not set or empty".
std::string unsetText(const Vars& vars) {
  if (vars.size() == 1)
    return fmt::format("variable {} is {}", vars[0].first, vars[0].second ? "empty" : "not set");
  std::string names;
  for (const auto& [n, set] : vars) names += (names.empty() ? "" : ", ") + n;
  return fmt::format("variables {} are not set or empty", names);
}

// What the substitution of one value saw, reset before each value.
struct Seen {
  Vars unset;           // looked up unset or empty, defaults or not
  Vars blanked;         // used without a default and unset or empty
  std::string invalid;  // the first variable whose value is not UTF-8
};

base::Status interpolate(Value& v, const Lookup& lookup, const OnBlank& onBlank,
                         std::vector<std::string_view>& keys, Seen& seen, const UnsetVariableSeen& onUnset) {
  if (v.isScalar()) {
    if (!v.isString() || v.str().find('$') == std::string::npos) return {};
    seen = Seen{};
    auto r = Substitute(v.str(), lookup, onBlank);
    std::string where = v.mark().text();
    std::string prefix = where.empty() ? "" : where + ": ";
    if (!r.ok()) {
      if (r.error() == kInvalid)
        return base::errorf(
            "{}invalid interpolation format for {}: {}; you may need to escape any $ with another $", prefix,
            pathText(keys), quoteCut(v.str()));
      return base::errorf("{}error while interpolating {}: {}", prefix, pathText(keys), r.error().message());
    }
    // The file's own text is valid UTF-8, so invalid bytes came from a variable.
    if (!seen.invalid.empty() && !base::ValidUTF8(*r))
      return base::errorf("{}error while interpolating {}: the value of variable {} is not valid UTF-8",
                          prefix, pathText(keys), seen.invalid);
    if (onUnset)
      for (const auto& [name, set] : seen.blanked)
        if (!set) onUnset(name, v.mark());
    bool quoted = v.tag() == "!";
    Value nv = (!quoted && !r->empty() && ResolvesAsNonString(*r) && *r != "~" && *r != "null" &&
                *r != "Null" && *r != "NULL")
                   ? Value::Plain(std::move(*r))
                   : Value::String(std::move(*r));
    Mark mark = v.mark();
    if (nv.str().empty() && !seen.unset.empty())
      mark.emptiedBy = std::make_shared<const std::string>(unsetText(seen.unset));
    if (!seen.blanked.empty()) mark.blankedBy = std::make_shared<const std::string>(unsetText(seen.blanked));
    nv.setMark(std::move(mark));
    nv.setTag(v.tag());
    v = std::move(nv);
    return {};
  }
  if (v.isSeq()) {
    std::vector<std::string> index(1);
    for (size_t i = 0; i < v.items().size(); ++i) {
      index[0] = fmt::format("[{}]", i);
      keys.push_back(index[0]);
      base::Status st = interpolate(v.items()[i], lookup, onBlank, keys, seen, onUnset);
      keys.pop_back();
      ZV_TRY(st);
    }
  } else if (v.isMap()) {
    for (auto& [k, c] : v.entries()) {
      keys.push_back(k);
      base::Status st = interpolate(c, lookup, onBlank, keys, seen, onUnset);
      keys.pop_back();
      ZV_TRY(st);
    }
  }
  return {};
}

}  // namespace

base::Status InterpolateTree(Value& v, const std::map<std::string, std::string>& env, const std::string& path,
                             const UnsetVariableSeen& onUnset) {
  Seen seen;
  Lookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end() || it->second.empty()) {
      bool set = it != env.end();
      addVar(seen.unset, name, set);
      if (!set) return std::nullopt;
    }
    if (seen.invalid.empty() && !base::ValidUTF8(it->second)) seen.invalid = it->first;
    return it->second;
  };
  OnBlank onBlank = [&](std::string_view name, bool set) { addVar(seen.blanked, name, set); };
  std::vector<std::string_view> keys;
  if (!path.empty()) keys.push_back(path);
  return interpolate(v, lookup, onBlank, keys, seen, onUnset);
}

}  // namespace zv::compose
