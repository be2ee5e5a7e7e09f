#include "compose/interpolate.h"

#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "compose/yaml_read.h"

namespace zv::compose {

base::Result<std::string> substituteDepth(std::string_view s, const Lookup& lookup, int depth);

namespace {

const base::Error kInvalid = base::newError("invalid interpolation format");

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
    if (depth > 32) return kInvalid;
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

// The dotted path of the value being substituted, built only for messages.
std::string pathText(const std::vector<std::string_view>& keys) {
  std::string out;
  for (std::string_view k : keys) {
    if (!out.empty() && k.front() != '[') out += '.';
    out += k;
  }
  return out;
}

base::Status interpolate(Value& v, const Lookup& lookup, std::vector<std::string_view>& keys) {
  if (v.isScalar()) {
    if (!v.isString() || v.str().find('$') == std::string::npos) return {};
    auto r = Substitute(v.str(), lookup);
    if (!r.ok()) {
      std::string where = v.mark().text();
      std::string prefix = where.empty() ? "" : where + ": ";
      if (r.error() == kInvalid)
        return base::errorf("{}invalid interpolation format for {}: {}; you may need to escape any $ with another $",
                            prefix, pathText(keys), base::quote(v.str()));
      return base::errorf("{}error while interpolating {}: {}", prefix, pathText(keys), r.error().message());
    }
    bool quoted = v.tag() == "!";
    Value nv = (!quoted && !r->empty() && ResolvesAsNonString(*r) && *r != "~" && *r != "null" &&
                *r != "Null" && *r != "NULL")
                   ? Value::Plain(std::move(*r))
                   : Value::String(std::move(*r));
    nv.setMark(v.mark());
    nv.setTag(v.tag());
    v = std::move(nv);
    return {};
  }
  if (v.isSeq()) {
    std::vector<std::string> index(1);
    for (size_t i = 0; i < v.items().size(); ++i) {
      index[0] = fmt::format("[{}]", i);
      keys.push_back(index[0]);
      base::Status st = interpolate(v.items()[i], lookup, keys);
      keys.pop_back();
      ZV_TRY(st);
    }
  } else if (v.isMap()) {
    for (auto& [k, c] : v.entries()) {
      keys.push_back(k);
      base::Status st = interpolate(c, lookup, keys);
      keys.pop_back();
      ZV_TRY(st);
    }
  }
  return {};
}

}  // namespace

base::Status InterpolateTree(Value& v, const std::map<std::string, std::string>& env,
                             const std::string& path) {
  Lookup lookup = [&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  std::vector<std::string_view> keys;
  if (!path.empty()) keys.push_back(path);
  return interpolate(v, lookup, keys);
}

}  // namespace zv::compose
