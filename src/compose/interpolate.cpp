#include "compose/interpolate.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "compose/yaml_read.h"

namespace zv::compose {

base::Result<std::string> substituteDepth(std::string_view s, const Lookup& lookup, int depth);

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

base::Result<std::string> braced(std::string_view inner, const Lookup& lookup, int depth) {
  size_t n = 0;
  if (inner.empty() || !nameStart(inner[0])) return kInvalid;
  while (n < inner.size() && nameChar(inner[n])) ++n;
  std::string name(inner.substr(0, n));
  std::string_view rest = inner.substr(n);
  std::optional<std::string> val = lookup(name);
  if (rest.empty()) return val.value_or("");
  bool colon = rest[0] == ':';
  if (colon) rest.remove_prefix(1);
  if (rest.empty()) return kInvalid;
  char op = rest[0];
  std::string_view arg = rest.substr(1);
  bool set = colon ? (val && !val->empty()) : val.has_value();
  auto expand = [&](std::string_view a) -> base::Result<std::string> {
    if (depth >= kMaxNesting) return kTooDeep;  // depth counts the braces around this one
    return substituteDepth(a, lookup, depth + 1);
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

base::Result<std::string> substituteDepth(std::string_view s, const Lookup& lookup, int depth) {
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
      ZV_ASSIGN_OR_RETURN(std::string v, braced(s.substr(d + 2, close - d - 2), lookup, depth));
      out += v;
      i = close + 1;
    } else if (nameStart(c)) {
      size_t e = d + 1;
      while (e < s.size() && nameChar(s[e])) ++e;
      out += lookup(s.substr(d + 1, e - d - 1)).value_or("");
      i = e;
    } else {
      out.push_back('$');
      i = d + 1;
    }
  }
  return out;
}

base::Result<std::string> Substitute(std::string_view in, const Lookup& lookup) {
  return substituteDepth(in, lookup, 0);
}

namespace {

// Variables by name, with whether each is set.
using Vars = std::vector<std::pair<std::string, bool>>;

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

base::Status interpolate(Value& v, const Lookup& lookup, std::vector<std::string_view>& keys, Vars& unset,
                         std::string& invalid) {
  if (v.isScalar()) {
    if (!v.isString() || v.str().find('$') == std::string::npos) return {};
    unset.clear();
    invalid.clear();
    auto r = Substitute(v.str(), lookup);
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
    if (!invalid.empty() && !base::ValidUTF8(*r))
      return base::errorf("{}error while interpolating {}: the value of variable {} is not valid UTF-8",
                          prefix, pathText(keys), invalid);
    bool quoted = v.tag() == "!";
    Value nv = (!quoted && !r->empty() && ResolvesAsNonString(*r) && *r != "~" && *r != "null" &&
                *r != "Null" && *r != "NULL")
                   ? Value::Plain(std::move(*r))
                   : Value::String(std::move(*r));
    Mark mark = v.mark();
    if (nv.str().empty() && !unset.empty())
      mark.emptiedBy = std::make_shared<const std::string>(unsetText(unset));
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
      base::Status st = interpolate(v.items()[i], lookup, keys, unset, invalid);
      keys.pop_back();
      ZV_TRY(st);
    }
  } else if (v.isMap()) {
    for (auto& [k, c] : v.entries()) {
      keys.push_back(k);
      base::Status st = interpolate(c, lookup, keys, unset, invalid);
      keys.pop_back();
      ZV_TRY(st);
    }
  }
  return {};
}

}  // namespace

base::Status InterpolateTree(Value& v, const std::map<std::string, std::string>& env,
                             const std::string& path) {
  // The variables each value looked up unset or empty (for a value left
  // empty), and the first one whose value is not UTF-8.
  Vars unset;
  std::string invalid;
  Lookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end() || it->second.empty()) {
      bool set = it != env.end();
      if (std::none_of(unset.begin(), unset.end(), [&](const auto& u) { return u.first == name; }))
        unset.emplace_back(std::string(name), set);
      if (!set) return std::nullopt;
    }
    if (invalid.empty() && !base::ValidUTF8(it->second)) invalid = it->first;
    return it->second;
  };
  std::vector<std::string_view> keys;
  if (!path.empty()) keys.push_back(path);
  return interpolate(v, lookup, keys, unset, invalid);
}

}  // namespace zv::compose
