// `zv deploy`: the command, its options, and the first half of its action:
// naming the application and deployment, checking the service selection and
// the interrupt answer, packing the Compose project under a spinner and
// printing the plan. The submission (token, preflight, upload, watch) takes
// the settled values from DeployPlan.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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
[[nodiscard]] base::Result<std::string> resolveOnInterrupt(const Command& cmd, const std::string& option);

// "%d B" below 1 KiB, else one decimal and a binary unit ("1.5 KiB").
std::string humanBytes(int64_t n);

// "1 word", otherwise "%d words".
std::string plural(int64_t n, std::string_view word);

// The packing time as the plan shows it: rounded to 100 ms, as a duration.
std::string packedTime(std::chrono::nanoseconds d);

// The second half of the action, run when the plan is not a dry run. Until
// uploading lands it refuses with an error that says so.
extern std::function<base::Status(Command& cmd, DeployPlan& plan, const DeployOptions& options)> submitDeploy;

// The `deploy` command.
std::unique_ptr<Command> newDeployCmd(Settings& settings, const base::Streams& streams);

}  // namespace zv::cli
