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
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s.back());
    if (c < 0x80) {
      if (c != ' ' && (c < '\t' || c > '\r')) break;
      s.remove_suffix(1);
    } else if (s.size() >= 2 && spaceAt(s, s.size() - 2) == 2) {
      s.remove_suffix(2);
    } else if (s.size() >= 3 && spaceAt(s, s.size() - 3) == 3) {
      s.remove_suffix(3);
    } else {
      break;
    }
  }
  return s;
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
