#include "cli/hooks.h"

#include "cli/deploy.h"
#include "cli/deploy_submit.h"
#include "cli/platform.h"
#include "cli/root.h"
#include "cli/toggle.h"

namespace zv::cli {

Hooks DefaultHooks() {
  Hooks h;
  h.isInteractive = terminalInteractive;
  h.sleep = sleepFor;
  h.openBrowser = openInBrowser;
  h.submitDeploy = submitDeployment;
  h.forwardImages = forwardForUpload;
  h.runSelfUpdate = selfUpdate;
  h.watchStart = followStarted;
  h.forwarding = forward::Hooks::Default();
  return h;
}

}  // namespace zv::cli
