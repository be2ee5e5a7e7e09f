#include "ui/link.h"

#include "base/text.h"
#include "ui/terminal.h"

namespace zv::ui {
namespace {

// URLs and labels come from the platform: their control bytes (an ESC ending
// the link early, say), bidirectional controls and invalid UTF-8 are shown
// percent-encoded, not obeyed, on a terminal and through a pipe alike.
std::string inert(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  auto encode = [&](std::string_view bytes) {
    for (char ch : bytes) {
      auto c = static_cast<unsigned char>(ch);
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  };
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t n = base::decodeRune(s, i, r);
    if (n == 0) {
      encode(s.substr(i, 1));
      ++i;
      continue;
    }
    if (base::IsControlOrBidi(r))
      encode(s.substr(i, n));
    else
      out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

std::string LinkTo(const base::Writer& w, std::string_view label, std::string_view url) {
  if (url.empty()) return std::string(label);
  if (!isTerminal(w)) return inert(url);
  if (noColor()) return inert(url);
  std::string out;
  out.reserve(label.size() + url.size() + 40);
  out += "\033]8;;";
  out += inert(url);
  out += "\033\\";
  out += "\033[1m\033[36m\033[4m";
  out += inert(label);
  out += kReset;
  out += "\033]8;;";
  out += "\033\\";
  return out;
}

std::string Link(const base::Writer& w, std::string_view url) { return LinkTo(w, url, url); }

}  // namespace zv::ui
