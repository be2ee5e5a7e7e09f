// `zv deploy`: the command, its options, and the first half of its action:
// naming the application and deployment, checking the service selection and
// the interrupt answer, packing the Compose project under a spinner and
// printing the plan. The submission (deploy_submit.h: token, preflight,
// upload, watch) takes the settled values from DeployPlan.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "bundle/bundle.h"
#include "cli/command.h"

namespace zv::cli {

struct Settings;

// The deploy command's own options, as the parser leaves them.
struct DeployOptions {
  std::string app;
  std::string deployment;
  bool dryRun = false;
  bool detach = false;
  bool noBuildLogs = false;
  bool force = false;
  std::string profile;
  std::vector<std::string> services;
  bool browser = false;
  std::string onInterrupt;
};

// What the plan settles for the submission.
struct DeployPlan {
  std::string app, appSource;
  std::string deployment, deploymentSource;
  bool dryRun = false;
  std::string onInterrupt;  // "detach" or "terminate"
  bundle::Bundle bundle;
};

// The interrupt answer from --on-interrupt, or the project file's on-interrupt
// when the option was not given: "detach" or "terminate" (empty means terminate).
// The answer is trimmed of Unicode white space and lower-cased.
[[nodiscard]] base::Result<std::string> resolveOnInterrupt(const Command& cmd, const Settings& settings,
                                                           const std::string& option);

// The lines ("note: ...") about what zv does not read that a Compose project
// may rely on: COMPOSE_PROFILES without --profile. What .env would have filled in
// is told after loading (Bundle::InterpolationNotes).
std::vector<std::string> planNotes(const std::string& profileOption);

// The `deploy` command.
std::unique_ptr<Command> newDeployCmd(Settings& settings, const base::Streams& streams);

}  // namespace zv::cli
