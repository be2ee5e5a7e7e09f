// The replaceable seams of a run, in one record that travels with the settings:
// tests swap a hook by setting it before the run instead of assigning a global.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "deploy/run.h"

namespace zvclient::client {
class Client;
}

namespace zv::upload {
struct Deployment;
}

namespace base {
struct Streams;
}

namespace zv::cli {

class Command;
struct Settings;

struct Hooks {
  // The interactive test: may a question be asked on cmd's terminal?
  std::function<bool(const Command& cmd)> isInteractive;
  // Waits for d; the context's error as soon as it ends first.
  std::function<base::Error(const base::Context& ctx, std::chrono::nanoseconds d)> sleep;
  // Opens url in the user's browser without waiting; the error of starting it.
  std::function<base::Error(const std::string& url)> openBrowser;
  // The self-update behind `zv update` and `zv -U`, given the build's version.
  std::function<base::Status(Command& cmd, const Settings& settings, const std::string& version)>
      runSelfUpdate;
  // The rollout watch after `zv start`: follows dep until it runs or fails,
  // without interrupt interception (followDeployment with no interrupt answer).
  std::function<base::Status(const base::Context& ctx, const Command& cmd, const Settings& settings,
                             const zvclient::client::Client& client, const std::string& endpoint,
                             const std::string& app, const upload::Deployment& dep, bool buildLogs,
                             bool browser)>
      watchStart;
  // The deploy pipeline's stages (submission, forwarding and its docker
  // operations), handed to every DeployRun of the run.
  deploy::Stages deploy = deploy::Stages::Default();
  // The rollout watch's time limits, handed along the same way.
  deploy::WatchLimits watchLimits;
};

// The hooks of a real run: the terminal test, the system's sleep and browser
// opener, the deploy's stages and the self-update as this build has them.
Hooks DefaultHooks();

}  // namespace zv::cli
