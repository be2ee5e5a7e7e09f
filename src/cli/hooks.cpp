#include "cli/hooks.h"

#include "base/browser.h"
#include "cli/interactive.h"
#include "cli/root.h"
#include "cli/toggle.h"

namespace zv::cli {

Hooks DefaultHooks() {
  Hooks h;
  h.isInteractive = terminalInteractive;
  h.sleep = base::sleep;
  h.openBrowser = base::OpenInBrowser;
  h.runSelfUpdate = selfUpdate;
  h.watchStart = followStarted;
  return h;
}

}  // namespace zv::cli
