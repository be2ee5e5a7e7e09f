// One deploy's record (DeployRun): what the shell settled for it (the
// settings as plain values, the streams, the command's options), the seams the
// shell fills in (terminal test, sleep, browser, prompts, explanation, token),
// the stages tests may replace, the watch's time limits, and what the pipeline
// settles as it goes (the plan, the client).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "bundle/bundle.h"
#include "config/project.h"
#include "forward/forward.h"
#include "upload/records.h"
#include "zvclient/client/client.h"

namespace zv::deploy {

struct DeployRun;

// The run's global settings the deploy reads.
struct Settings {
  std::string endpoint;                   // as configured
  std::string org;                        // --org, or the project's org
  std::vector<std::string> composeFiles;  // --file, or the project's files
  config::Project project;                // the current project
};

// The deploy command's own options, as the parser leaves them.
struct Options {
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
  // Not given on the command line, so the project file's value stands in.
  bool dryRunFromProject = false;
  bool onInterruptFromProject = false;
};

// What the plan settles for the submission. The shell names the application
// and the deployment (with their sources); the plan does the rest.
struct Plan {
  std::string app, appSource;
  std::string deployment, deploymentSource;
  std::string appNote, deploymentNote;  // printed after each name: "  (from .zv.yml)", ...
  bool dryRun = false;
  std::string onInterrupt;  // "detach" or "terminate"
  bundle::Bundle bundle;
};

// The rollout watch's time limits; the defaults are the shipped ones.
struct WatchLimits {
  // A connection shorter than this counts as a quick drop; a longer one resets the count.
  std::chrono::nanoseconds shortConnection = std::chrono::seconds(10);
  // Quick drops tolerated before the watch gives up following.
  int maxQuickDrops = 5;
  // Rejoin n waits 0 for n <= 1, else backoffUnit * 2^(n-2).
  std::chrono::nanoseconds backoffUnit = std::chrono::seconds(1);
  // The question how the revision ended.
  std::chrono::nanoseconds revisionQuery = std::chrono::seconds(15);
  // The detach request and the cancel request after an interrupt.
  std::chrono::nanoseconds detach = std::chrono::seconds(5);
  std::chrono::nanoseconds cancel = std::chrono::seconds(30);
  // A progress stream that sends no byte for this long (not even a keep-alive)
  // counts as dropped.
  std::chrono::nanoseconds silence = zvclient::client::kStreamSilence;
};

// What forwarding hands the upload: the images to carry, the archives it
// staged for forwarded base images (already attached to the bundle), and an
// owner that removes whatever it staged when destroyed.
struct Forwarding {
  std::vector<upload::ForwardedImage> images;
  std::vector<std::string> baseArchives;
  std::shared_ptr<void> owner;
};

// How a deploy stands, for a report of its outcome: told once the upload is
// accepted, and again when the rollout watch has seen how the revision ended.
struct Outcome {
  std::string app;
  upload::Deployment revision;  // the upload's (or activation's) answer
  std::string status;           // the last status known
  std::vector<zvclient::client::Endpoint> endpoints;
  bool detached = false;  // --detach: nothing is followed
};

// The shell's side of a deploy, filled in by the command that runs it.
struct Hooks {
  // May a question be asked on the terminal?
  std::function<bool()> isInteractive;
  // Waits for d; the context's error as soon as it ends first.
  std::function<base::Error(const base::Context& ctx, std::chrono::nanoseconds d)> sleep;
  // When enabled and url is non-empty, opens url in the user's browser
  // without waiting; a failure is a note on w.
  std::function<void(base::Writer& w, bool enabled, const std::string& url)> openIfEnabled;
  // "%s [Y/n] " on the streams (or yes without asking under --yes).
  std::function<base::Result<bool>(const std::string& question)> confirm;
  // A numbered choice; the chosen option itself.
  std::function<base::Result<std::string>(const std::string& title, const std::vector<std::string>& options)>
      choose;
  // One answer line from the shared answer reader; a wait ends with ctx.
  std::function<base::Result<std::string>(const base::Context& ctx)> readAnswer;
  // "%w — %s" around a no-answer error; every other error unchanged.
  std::function<base::Error(const base::Error& err, const std::string& hint)> noAnswer;
  // A transport failure (or a cancelled context) anywhere in err, in words.
  std::function<base::Error(const base::Error& err, const std::string& endpoint)> explain;
  // The token ladder: (token, source), or ("", "").
  std::function<base::Result<std::pair<std::string, std::string>>()> resolveToken;
  // Asks for a token for endpoint and stores it; the refusal to go on without one.
  std::function<base::Result<std::string>(const std::string& endpoint)> promptToken;
  // Told how the deploy stands (see Outcome); may be empty.
  std::function<void(const Outcome& outcome)> outcome;
};

// The pipeline's replaceable stages: a test swaps one before the run.
struct Stages {
  // The second half of `zv deploy`, run when the plan is not a dry run.
  std::function<base::Status(DeployRun& run)> submit;
  // The image forwarding after the access gate: the images to upload and the
  // staged archives, owned until the result is destroyed.
  std::function<base::Result<Forwarding>(DeployRun& run)> forwardImages;
  // Image forwarding's engine check, registry probe and pull, and docker operations.
  forward::Hooks forwarding;

  // The stages of a real deploy.
  static Stages Default();
};

// One deploy (or one watch, after `zv start`).
struct DeployRun {
  base::Context ctx;
  base::Streams streams{};
  Settings settings;
  Options options;
  Hooks hooks;
  Stages stages = Stages::Default();
  WatchLimits limits;
  Plan plan;
  // Set once the token is settled; serves the preflight, gate, upload and watch.
  std::optional<zvclient::client::Client> client;

  base::Writer& out() const { return *streams.out; }
  base::Writer& err() const { return *streams.err; }
  bool interactive() const { return hooks.isInteractive && hooks.isInteractive(); }
  // The hooks' sleep, else the system's.
  base::Error sleep(const base::Context& ctx, std::chrono::nanoseconds d) const;
  void openIfEnabled(base::Writer& w, bool enabled, const std::string& url) const;
  // Hands outcome to the shell's hook, if it set one.
  void report(const Outcome& outcome) const;
  // The hooks' explanations, or err unchanged when the shell gave none.
  base::Error explain(const base::Error& err) const;
  bool missingRoute(const base::Error& err) const;
  base::Error newerPlatform(const base::Error& err, std::string_view rest) const;
};

}  // namespace zv::deploy
