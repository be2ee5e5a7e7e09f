// A small block-style YAML writer. Strings that YAML would read as anything
// else (numbers, booleans, null) or that hold indicators are double-quoted,
// so reading the text back yields the same Value tree.
#include <fmt/format.h>

#include "compose/internal.h"
#include "compose/yaml_read.h"

namespace zv::compose {
namespace {

bool plainSafe(const std::string& s) {
  if (s.empty() || ResolvesAsNonString(s)) return false;
  static const std::string_view indicators = "-?:,[]{}#&*!|>'\"%@`";
  if (indicators.find(s.front()) != std::string_view::npos) return false;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == ':' && i + 1 < s.size() && s[i + 1] == ' ') return false;
    if (c == '#' && i > 0 && s[i - 1] == ' ') return false;
  }
  // Keep the document markers and bare tokens out of plain form.
  if (s.rfind("---", 0) == 0 || s.rfind("...", 0) == 0 || s == "<<") return false;
  return true;
}

void quoted(std::string& out, const std::string& s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

// Loading the text again interpolates it: a literal $ is written as $$.
std::string escaped(const std::string& s) {
  if (s.find('$') == std::string::npos) return s;
  std::string out;
  for (char c : s) {
    if (c == '$') out.push_back('$');
    out.push_back(c);
  }
  return out;
}

void scalar(std::string& out, const Value& v) {
  if (v.isNull()) {
    out += "null";
  } else if (!v.isString()) {
    out += v.str();
  } else if (std::string s = escaped(v.str()); plainSafe(s)) {
    out += s;
  } else {
    quoted(out, s);
  }
}

void key(std::string& out, const std::string& k) {
  if (plainSafe(k)) out += k;
  else quoted(out, k);
}

bool inlineValue(const Value& v) {
  return v.isNull() || v.isScalar() || (v.isMap() && v.entries().empty()) || (v.isSeq() && v.items().empty());
}

void inlineText(std::string& out, const Value& v) {
  if (v.isMap()) out += "{}";
  else if (v.isSeq()) out += "[]";
  else scalar(out, v);
}

void block(std::string& out, const Value& v, int indent);

// Implicit keys may not be longer than 1024 characters: longer ones are
// written as explicit "? key" entries.
constexpr size_t kLongKey = 1000;

void mapEntries(std::string& out, const Value& v, int indent, bool firstInline) {
  bool first = true;
  for (const auto& [k, c] : v.entries()) {
    if (!(first && firstInline)) out.append(indent, ' ');
    first = false;
    if (k.size() > kLongKey) {
      out += "? ";
      quoted(out, k);
      out.push_back('\n');
      out.append(indent, ' ');
    } else {
      key(out, k);
    }
    out.push_back(':');
    if (inlineValue(c)) {
      out.push_back(' ');
      inlineText(out, c);
      out.push_back('\n');
    } else {
      out.push_back('\n');
      block(out, c, indent + 2);
    }
  }
}

void block(std::string& out, const Value& v, int indent) {
  if (v.isMap()) {
    mapEntries(out, v, indent, false);
    return;
  }
  if (v.isSeq()) {
    for (const Value& i : v.items()) {
      out.append(indent, ' ');
      out += "- ";
      if (inlineValue(i)) {
        inlineText(out, i);
        out.push_back('\n');
      } else if (i.isMap()) {
        mapEntries(out, i, indent + 2, true);
      } else {
        out.push_back('\n');
        block(out, i, indent + 2);
      }
    }
    return;
  }
  out.append(indent, ' ');
  inlineText(out, v);
  out.push_back('\n');
}

}  // namespace

std::string Emit(const Value& v) {
  std::string out;
  if (inlineValue(v)) {
    inlineText(out, v);
    out.push_back('\n');
    return out;
  }
  block(out, v, 0);
  return out;
}

}  // namespace zv::compose
