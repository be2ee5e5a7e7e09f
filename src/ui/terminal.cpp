#include "ui/terminal.h"

#include "base/env.h"
#include "base/terminal.h"

namespace zv::ui {

bool isTerminal(const base::Writer& w) { return base::TakesEscapes(w); }

bool noColor() { return !base::Getenv("NO_COLOR").empty(); }

}  // namespace zv::ui
