#include "ui/link.h"

#include "ui/terminal.h"

namespace zv::ui {
namespace {

// URLs and labels come from the platform: on a terminal their control bytes
// (an ESC ending the link early, say) are shown percent-encoded, not obeyed.
std::string inert(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

std::string LinkTo(const base::Writer& w, std::string_view label, std::string_view url) {
  if (url.empty()) return std::string(label);
  if (!isTerminal(w)) return std::string(url);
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
