#include "cli/hooks.h"

#include "base/browser.h"
#include "cli/deploy.h"
#include "cli/deploy_submit.h"
#include "cli/interactive.h"
#include "cli/root.h"
#include "cli/toggle.h"

namespace zv::cli {

Hooks DefaultHooks() {
  Hooks h;
  h.isInteractive = terminalInteractive;
  h.sleep = base::sleep;
  h.openBrowser = base::OpenInBrowser;
  h.submitDeploy = submitDeployment;
  h.forwardImages = forwardForUpload;
  h.runSelfUpdate = selfUpdate;
  h.watchStart = followStarted;
  h.forwarding = forward::Hooks::Default();
  return h;
}

}  // namespace zv::cli
