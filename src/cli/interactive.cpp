#include "cli/interactive.h"

#include "base/env.h"
#include "base/terminal.h"

namespace zv::cli {

bool terminalInteractive(const Command& cmd) {
  if (!base::Getenv("CI").empty()) return false;
  const base::Reader* in = cmd.IO().in;
  return in && base::IsTerminalReader(*in);
}

}  // namespace zv::cli
