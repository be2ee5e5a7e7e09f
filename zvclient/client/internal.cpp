#include "zvclient/client/internal.h"

namespace zvclient::client::detail {

size_t spaceAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned c = b(i);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (c == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(i + 1) == 0x80) {
    unsigned d = b(i + 2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000–200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = spaceAt(s, i);
    if (n == 0) break;
    i += n;
  }
  s.remove_prefix(i);
  // From the back: find the last non-space rune start by scanning forward.
  size_t end = 0;
  for (size_t k = 0; k < s.size();) {
    size_t n = spaceAt(s, k);
    if (n == 0) {
      ++k;
      end = k;
      // Include continuation bytes of a multi-byte rune.
      while (k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && spaceAt(s, k) == 0) end = ++k;
    } else {
      k += n;
    }
  }
  return s.substr(0, end);
}

std::string collapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending = false;
  for (size_t i = 0; i < s.size();) {
    if (size_t n = spaceAt(s, i)) {
      pending = !out.empty();
      i += n;
      continue;
    }
    if (pending) {
      out += ' ';
      pending = false;
    }
    out += s[i++];
  }
  return out;
}

}  // namespace zvclient::client::detail
