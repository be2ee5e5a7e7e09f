#include "cli/hooks.h"

#include "cli/platform.h"
#include "cli/root.h"
#include "cli/toggle.h"

namespace zv::cli {

Hooks DefaultHooks() {
  Hooks h;
  h.isInteractive = terminalInteractive;
  h.sleep = sleepFor;
  h.openBrowser = openInBrowser;
  h.runSelfUpdate = selfUpdate;
  h.watchStart = followStarted;
  return h;
}

}  // namespace zv::cli
