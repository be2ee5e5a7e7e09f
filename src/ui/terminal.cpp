#include "ui/terminal.h"

#include <cstdlib>

namespace zv::ui {

bool isTerminal(const base::Writer& w) { return w.isTerminal(); }

bool noColor() {
  const char* v = std::getenv("NO_COLOR");
  return v != nullptr && *v != '\0';
}

}  // namespace zv::ui
