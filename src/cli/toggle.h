// `zv start [deployment]` and `zv stop [deployment]`: switch a named deployment
// on and off without uploading anything. `stop` tears down what runs under the
// name and keeps its images; `start` puts the newest ready revision back up and,
// unless detached, follows it with the rollout watch.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "cli/command.h"
#include "cli/session.h"
#include "upload/records.h"

namespace zv::cli {

struct Settings;

// What a toggle acts on: the application, the deployment name and a session
// (client and configured endpoint) for the platform.
struct toggleTarget {
  std::string app;
  std::string deployment;
  Session session;
};

// The application (--app, project file, directory), the deployment (the one
// positional argument, else the project file, else the branch) and the token,
// in that order; the first missing one fails with its advice.
[[nodiscard]] base::Result<toggleTarget> resolveToggle(const Command& cmd, const Settings& settings,
                                                       const std::string& appOption,
                                                       const std::vector<std::string>& args);

// A refusal of start or stop (verb) rewritten as advice: no credit says the
// balance and where to top up (the link judged on errOut), an unexplained 404
// says the platform at endpoint needs to be newer, a 409 names the
// organizations to pick from, and a 403 or explained refusal keeps only the
// platform's message. Anything else is unchanged.
base::Error explainToggleFailure(const base::Error& err, const std::string& verb, const std::string& endpoint,
                                 const base::Writer& errOut);

// "1 revision", otherwise "%d revisions".
std::string revisionCount(size_t n);

// The watch `start` hands its revision to (the default of Hooks::watchStart):
// followDeployment with no interrupt answer, so a signal only stops the watching.
[[nodiscard]] base::Status followStarted(const base::Context& ctx, const Command& cmd,
                                         const Settings& settings, const zvclient::client::Client& client,
                                         const std::string& endpoint, const std::string& app,
                                         const upload::Deployment& dep, bool buildLogs, bool browser);

// The `start` command.
std::unique_ptr<Command> newStartCmd(Settings& settings, const base::Streams& streams);

// The `stop` command.
std::unique_ptr<Command> newStopCmd(Settings& settings, const base::Streams& streams);

}  // namespace zv::cli
