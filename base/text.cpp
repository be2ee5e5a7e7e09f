#include "base/text.h"

#include <cstdint>

#include <fmt/format.h>

#include "base/lower_rune.h"

namespace base {

size_t decodeRune(std::string_view s, size_t i, uint32_t& r) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    r = b;
    return 1;
  }
  size_t n;
  uint32_t min;
  if ((b & 0xE0) == 0xC0)
    n = 2, r = b & 0x1F, min = 0x80;
  else if ((b & 0xF0) == 0xE0)
    n = 3, r = b & 0x0F, min = 0x800;
  else if ((b & 0xF8) == 0xF0)
    n = 4, r = b & 0x07, min = 0x10000;
  else
    return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    r = (r << 6) | (c & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

namespace {

// Go's unicode.IsPrint without the full tables: letters, marks, numbers,
// punctuation, symbols and U+0020. Excludes controls, separators other than
// the ASCII space, format characters, private use and noncharacters.
bool isPrint(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0x9F) return false;
  switch (r) {
    case 0xA0:
    case 0xAD:
    case 0x61C:
    case 0x6DD:
    case 0x70F:
    case 0x180E:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return false;
    default:
      break;
  }
  if (r >= 0x600 && r <= 0x605) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xE0000) return false;
  return true;
}

}  // namespace

namespace {

// Appends the escape quote() writes for a rune it does not keep as it is.
void appendEscape(std::string& out, uint32_t r) {
  switch (r) {
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '"':
      out += "\\\"";
      break;
    default:
      if (r < 0x80)
        out += fmt::format("\\x{:02x}", r);
      else if (r < 0x10000)
        out += fmt::format("\\u{:04x}", r);
      else
        out += fmt::format("\\U{:08x}", r);
  }
}

// Controls, and the bidirectional embeddings, overrides and isolates, which
// can make a terminal show a name in another order than it is written.
bool isControl(uint32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t n = decodeRune(s, i, r);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (r != '\\' && r != '"' && isPrint(r))
      out.append(s.substr(i, n));
    else
      appendEscape(out, r);
    i += n;
  }
  out += '"';
  return out;
}

std::string EscapeControls(std::string_view s, bool keepTabs) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t n = decodeRune(s, i, r);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (isControl(r) && !(keepTabs && r == '\t'))
      appendEscape(out, r);
    else
      out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

bool IsControlOrBidi(uint32_t r) { return isControl(r); }

bool IsSpace(uint32_t r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

// Length of the white-space rune at s[i], or 0 when there is none.
size_t spaceAt(std::string_view s, size_t i) {
  uint32_t r = 0;
  size_t n = decodeRune(s, i, r);
  return n != 0 && IsSpace(r) ? n : 0;
}

// Length of the white-space rune ending at s[end), or 0.
size_t spaceBefore(std::string_view s, size_t end) {
  for (size_t n = 1; n <= 3 && n <= end; ++n) {
    auto c = static_cast<unsigned char>(s[end - n]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: the rune starts earlier
    return spaceAt(s, end - n) == n ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t n = spaceAt(s, b);
    if (n == 0) break;
    b += n;
  }
  while (e > b) {
    size_t n = spaceBefore(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t n = spaceAt(s, i);
    if (n > 0) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

void AppendRune(std::string& out, uint32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t n = decodeRune(s, i, r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t n = decodeRune(s, i, r);
    if (n == 0) {
      out += s[i++];
      continue;
    }
    if (r < 0x80) {
      out += (r >= 'A' && r <= 'Z') ? static_cast<char>(r + ('a' - 'A')) : static_cast<char>(r);
    } else {
      AppendRune(out, LowerRune(r));
    }
    i += n;
  }
  return out;
}

void appendJSONString(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t r = 0;
    size_t n = decodeRune(s, i, r);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else {
      if (r == 0x2028 || r == 0x2029)
        out += r == 0x2028 ? "\\u2028" : "\\u2029";
      else
        out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

namespace {

// Writes the fraction of v / 10^prec (".125"), without trailing zeros and
// without the point when it is zero, in front of *w; returns v / 10^prec.
uint64_t fmtFrac(char* buf, size_t& w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void fmtInt(char* buf, size_t& w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
  char buf[40];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? -static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(buf, w, u, prec);
    fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = fmtFrac(buf, w, u, 9);
    fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::chrono::nanoseconds roundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds m) {
  using ns = std::chrono::nanoseconds;
  int64_t dv = d.count(), mv = m.count();
  if (mv <= 0) return d;
  auto lessThanHalf = [](int64_t x, int64_t y) {
    return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(y);
  };
  int64_t r = dv % mv;
  if (dv < 0) {
    r = -r;
    if (lessThanHalf(r, mv)) return ns(dv + r);
    if (int64_t d1; !__builtin_sub_overflow(dv, mv - r, &d1)) return ns(d1);
    return ns(INT64_MIN);
  }
  if (lessThanHalf(r, mv)) return ns(dv - r);
  if (int64_t d1; !__builtin_add_overflow(dv, mv - r, &d1)) return ns(d1);
  return ns(INT64_MAX);
}

std::string HexLower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace base
