#include "ui/link.h"

#include "ui/terminal.h"

namespace zv::ui {

std::string LinkTo(const base::Writer& w, std::string_view label, std::string_view url) {
  if (url.empty()) return std::string(label);
  if (!isTerminal(w) || noColor()) return std::string(url);
  std::string out;
  out.reserve(label.size() + url.size() + 40);
  out += "\033]8;;";
  out += url;
  out += "\033\\";
  out += "\033[1m\033[36m\033[4m";
  out += label;
  out += kReset;
  out += "\033]8;;";
  out += "\033\\";
  return out;
}

std::string Link(const base::Writer& w, std::string_view url) { return LinkTo(w, url, url); }

}  // namespace zv::ui
