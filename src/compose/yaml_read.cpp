// yaml-cpp hands us a node graph in which aliases share nodes, so an alias
// bomb is small there but explodes when copied into Value trees: we count the
// nodes we create and stop at kMaxNodes. Merge keys (<<) are not resolved by
// yaml-cpp; we apply them here, explicit keys first, then each merged mapping
// in list order (earlier wins).
#include "compose/yaml_read.h"

#include <cstdint>
#include <string>
#include <unordered_set>

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include "base/text.h"

namespace zv::compose {
namespace {

std::string deepMessage() { return fmt::format("document nested deeper than {} levels", kMaxDepth); }

struct Reader {
  std::shared_ptr<const std::string> file;
  size_t nodes = 0;
  base::Error err;

  std::string where(const YAML::Mark& m) const {
    Mark mk{file, m.is_null() ? 0 : m.line + 1};
    return mk.text();
  }

  bool fail(const YAML::Mark& m, std::string msg) {
    if (!err) err = base::newError(fmt::format("{}: {}", where(m), msg));
    return false;
  }

  bool convert(const YAML::Node& n, int depth, Value& out) {
    if (++nodes > kMaxNodes)
      return fail(n.Mark(), fmt::format("document expands to more than {} nodes (alias bomb?)", kMaxNodes));
    if (depth > kMaxDepth) return fail(n.Mark(), deepMessage());
    Mark mark{file, n.Mark().is_null() ? 0 : n.Mark().line + 1};
    const std::string& tag = n.Tag();
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        out = Value();
        break;
      case YAML::NodeType::Scalar: {
        const std::string& s = n.Scalar();
        bool quoted = tag == "!" || tag == "tag:yaml.org,2002:str";
        if (!quoted && (s == "~" || s == "null" || s == "Null" || s == "NULL" || s.empty()))
          out = Value();
        else if (quoted || !ResolvesAsNonString(s))
          out = Value::String(s);
        else
          out = Value::Plain(s);
        break;
      }
      case YAML::NodeType::Sequence: {
        out = Value::Seq();
        out.items().reserve(n.size());
        for (const auto& item : n) {
          Value v;
          if (!convert(item, depth + 1, v)) return false;
          out.items().push_back(std::move(v));
        }
        break;
      }
      case YAML::NodeType::Map:
        if (!convertMap(n, depth, out)) return false;
        break;
    }
    if (tag == "!reset" || tag == "!override") out.setTag(tag);
    else if (tag == "!" && out.isScalar()) out.setTag("!");  // quoted: interpolation keeps it a string
    out.setMark(std::move(mark));
    return true;
  }

  bool keyOf(const YAML::Node& k, std::string& key) {
    if (k.IsScalar()) {
      key = k.Scalar();
      return true;
    }
    if (k.IsNull()) {
      key = "null";
      return true;
    }
    return fail(k.Mark(), "mapping key must be a scalar");
  }

  bool mergeInto(Value& out, const Value& src, std::unordered_set<std::string>& seen,
                 const YAML::Mark& m) {
    if (!src.isMap()) return fail(m, "merge key << needs a mapping or a list of mappings");
    for (const auto& [k, v] : src.entries()) {
      if (seen.insert(k).second) {
        if (++nodes > kMaxNodes)
          return fail(m, fmt::format("document expands to more than {} nodes (alias bomb?)", kMaxNodes));
        out.entries().emplace_back(k, v);
      }
    }
    return true;
  }

  bool convertMap(const YAML::Node& n, int depth, Value& out) {
    out = Value::Map();
    std::unordered_set<std::string> seen;
    std::vector<std::pair<std::string, int>> lines;
    std::vector<YAML::Node> mergeNodes;
    for (auto it = n.begin(); it != n.end(); ++it) {
      // The iterator hands out a temporary pair: copy the handles.
      YAML::Node k = it->first;
      YAML::Node val = it->second;
      std::string key;
      if (!keyOf(k, key)) return false;
      if (key == "<<" && k.Tag() != "!") {
        mergeNodes.push_back(val);
        continue;
      }
      int line = k.Mark().is_null() ? 0 : k.Mark().line + 1;
      bool dup = false;
      if (lines.size() < 16) {
        for (const auto& [kk, l] : lines) dup = dup || kk == key;
      } else {
        if (seen.empty())
          for (const auto& [kk, l] : lines) seen.insert(kk);
        dup = !seen.insert(key).second;
      }
      if (dup) {
        int first = 0;
        for (const auto& [kk, l] : lines)
          if (kk == key) first = l;
        return fail(k.Mark(), fmt::format("mapping key {} already defined at line {}", base::quote(key), first));
      }
      lines.emplace_back(key, line);
      Value v;
      if (!convert(val, depth + 1, v)) return false;
      out.entries().emplace_back(std::move(key), std::move(v));
    }
    if (!mergeNodes.empty() && seen.empty())
      for (const auto& [kk, l] : lines) seen.insert(kk);
    for (const YAML::Node& m : mergeNodes) {
      Value src;
      if (!convert(m, depth + 1, src)) return false;
      if (src.isSeq()) {
        for (const Value& item : src.items())
          if (!mergeInto(out, item, seen, m.Mark())) return false;
      } else if (!mergeInto(out, src, seen, m.Mark())) {
        return false;
      }
    }
    return true;
  }
};

bool isDigits(std::string_view s, bool hex = false) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(c >= '0' && c <= '9') && c != '_' &&
        !(hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))))
      return false;
  return true;
}

// yaml-cpp 0.7 never returns when it meets a flow entry (",") outside any
// flow collection ("[a]\n,", ", x", "- 'a'\n,"). Such text is not valid YAML,
// so a small scanner finds a comma at the start of a token at flow level 0
// first and the file is refused. It steps over whole tokens (quoted, plain
// and block scalars, properties, comments), so every position where its loop
// stops is where a token may start.
// Returns the 1-based line of the comma, or 0.
int strayCommaLine(std::string_view t) {
  size_t i = 0, n = t.size();
  int line = 1, flow = 0;
  size_t lineIndent = 0;
  if (t.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
  auto space = [&](size_t p) { return p >= n || t[p] == ' ' || t[p] == '\t' || t[p] == '\n' || t[p] == '\r'; };
  auto indentAt = [&](size_t p) {
    size_t k = p;
    while (k < n && t[k] == ' ') ++k;
    return k - p;
  };
  auto newline = [&]() {
    ++line;
    ++i;
    lineIndent = indentAt(i);
  };
  lineIndent = indentAt(i);
  while (i < n) {
    char c = t[i];
    bool lineStart = i == 0 || t[i - 1] == '\n';
    if (c == '\n') {
      newline();
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
        ++i;
      continue;
    }
    if (lineStart && (c == '%' || ((t.substr(i, 3) == "---" || t.substr(i, 3) == "...") && space(i + 3)))) {
      if (c == '%') {
        while (i < n && t[i] != '\n') ++i;
      } else {
        i += 3;
      }
        continue;
    }
    switch (c) {
      case ',':
        if (flow == 0) return line;
        ++i;
        continue;
      case '#':
        while (i < n && t[i] != '\n') ++i;
        continue;
      case '[':
      case '{':
        ++flow;
        ++i;
        continue;
      case ']':
      case '}':
        if (flow > 0) --flow;
        ++i;
        continue;
      case '"':
      case '\'': {
        ++i;
        while (i < n) {
          if (t[i] == '\n') {
            ++line;
            ++i;
            continue;
          }
          if (c == '"' && t[i] == '\\') {
            i += 2;
            continue;
          }
          if (t[i] == c) {
            if (c == '\'' && i + 1 < n && t[i + 1] == '\'') {
              i += 2;
              continue;
            }
            break;
          }
          ++i;
        }
        ++i;
        continue;
      }
      case '&':
      case '!':
      case '*':
        // Anchor, tag and alias names end at a flow indicator even at flow level 0.
        ++i;
        while (i < n && !space(i) && t[i] != ',' && t[i] != '[' && t[i] != ']' && t[i] != '{' && t[i] != '}') ++i;
        continue;
      case '|':
      case '>':
        if (flow == 0) {
          // A block scalar: its content is every following line more
          // indented than this one, and blank lines.
          size_t parent = lineIndent;
          while (i < n && t[i] != '\n') ++i;
          while (i < n) {
            size_t next = i + 1;
            size_t ind = indentAt(next);
            size_t e = next + ind;
            bool blank = e >= n || t[e] == '\n' || t[e] == '\r';
            if (next >= n || (!blank && ind <= parent)) break;
            ++line;
            i = t.find('\n', next);
            if (i == std::string_view::npos) i = n;
          }
          continue;
        }
        break;
      case '-':
      case '?':
      case ':':
        if (space(i + 1) || (c == ':' && flow > 0)) {
          ++i;
          continue;
        }
        break;
      default:
        break;
    }
    // A plain scalar: in block context it ends at ": ", " #" or the line's
    // end; in flow context also at a flow indicator.
    ++i;
    while (i < n && t[i] != '\n') {
      if (t[i] == ':' && (space(i + 1) || (flow > 0 && i + 1 < n && (t[i + 1] == ',' || t[i + 1] == ']' || t[i + 1] == '}'))))
        break;
      if (t[i] == '#' && (t[i - 1] == ' ' || t[i - 1] == '\t')) break;
      if (flow > 0 && (t[i] == ',' || t[i] == '[' || t[i] == ']' || t[i] == '{' || t[i] == '}')) break;
      ++i;
    }
  }
  return 0;
}

}  // namespace

bool ResolvesAsNonString(std::string_view s) {
  if (s.empty()) return true;
  // Every word below and every number starts with one of these.
  static constexpr std::string_view kFirst = "~nNtTfFyYoO.+-0123456789";
  if (kFirst.find(s[0]) == std::string_view::npos) return false;
  static const std::unordered_set<std::string_view> words = {
      "~",    "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE",
      "yes",  "Yes",  "YES",  "no",   "No",   "NO",   "on",   "On",    "ON",    "off",
      "Off",  "OFF",  "y",    "Y",    "n",    "N",    ".inf", ".Inf",  ".INF",  "-.inf",
      "-.Inf", "-.INF", "+.inf", "+.Inf", "+.INF", ".nan", ".NaN", ".NAN"};
  if (words.count(s)) return true;
  std::string_view t = s;
  if (t[0] == '-' || t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return false;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) return isDigits(t.substr(2), true);
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'o' || t[1] == 'O')) return isDigits(t.substr(2));
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'b' || t[1] == 'B')) return isDigits(t.substr(2));
  // Decimal, float, exponent and sexagesimal (1:30) forms.
  size_t i = 0;
  bool digits = false;
  while (i < t.size() && ((t[i] >= '0' && t[i] <= '9') || t[i] == '_' || t[i] == ':')) {
    digits = digits || (t[i] >= '0' && t[i] <= '9');
    ++i;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && ((t[i] >= '0' && t[i] <= '9') || t[i] == '_')) {
      digits = true;
      ++i;
    }
  }
  if (!digits) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start) return false;
  }
  return i == t.size();
}

base::Result<std::vector<Value>> ParseDocuments(std::string_view text,
                                                std::shared_ptr<const std::string> file) {
  // Compose files are UTF-8: refuse UTF-16/32 byte order marks and control
  // characters (yaml-cpp would re-decode the former and misread the latter).
  if (text.size() >= 2 && ((text[0] == '\xFE' && text[1] == '\xFF') || (text[0] == '\xFF' && text[1] == '\xFE')))
    return base::newError(fmt::format("{}: not UTF-8 text", Mark{file, 1}.text()));
  {
    // Invalid UTF-8 would reach the rendered YAML, which no reader accepts.
    int line = 1;
    for (size_t i = 0; i < text.size();) {
      char c = text[i];
      if (static_cast<unsigned char>(c) >= 0x80) {
        uint32_t rune = 0;
        size_t n = base::decodeRune(text, i, rune);
        if (n == 0) return base::newError(fmt::format("{}: invalid UTF-8", Mark{file, line}.text()));
        i += n;
        continue;
      }
      if (c == '\n') ++line;
      else if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r')
        return base::newError(fmt::format("{}: control characters are not allowed", Mark{file, line}.text()));
      ++i;
    }
  }
  if (int line = strayCommaLine(text))
    return base::newError(fmt::format("{}: did not find expected node content", Mark{file, line}.text()));
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(std::string(text));
  } catch (const YAML::DeepRecursion& e) {
    // yaml-cpp's own guard, far beyond ours: say what the limit is.
    Mark m{file, e.mark.is_null() ? 0 : e.mark.line + 1};
    return base::newError(fmt::format("{}: {}", m.text(), deepMessage()));
  } catch (const YAML::Exception& e) {
    Mark m{file, e.mark.is_null() ? 0 : e.mark.line + 1};
    return base::newError(fmt::format("{}: {}", m.text(), e.msg));
  } catch (const std::exception& e) {
    return base::newError(fmt::format("{}: {}", Mark{file, 0}.text(), e.what()));
  }
  std::vector<Value> out;
  for (const YAML::Node& d : docs) {
    Reader r{file, 0, {}};
    Value v;
    try {
      if (!r.convert(d, 0, v)) return r.err;
    } catch (const YAML::Exception& e) {
      return base::newError(fmt::format("{}: {}", Mark{file, e.mark.is_null() ? 0 : e.mark.line + 1}.text(), e.msg));
    }
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace zv::compose
