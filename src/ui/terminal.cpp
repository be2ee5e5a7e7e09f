#include "ui/terminal.h"

#include "base/env.h"

namespace zv::ui {

bool isTerminal(const base::Writer& w) { return w.isTerminal(); }

bool noColor() { return !base::Getenv("NO_COLOR").empty(); }

}  // namespace zv::ui
