#include "cli/toggle.h"

#include <fmt/format.h>

#include "base/text.h"
#include "cli/deploy.h"
#include "cli/format.h"
#include "cli/json.h"
#include "cli/resolve.h"
#include "cli/root.h"
#include "deploy/watch.h"
#include "refusal/refusal.h"
#include "ui/link.h"

namespace zv::cli {
namespace {

using zvclient::client::Activation;
using zvclient::client::Teardown;

constexpr const char* kStartLong =
    "Puts the newest ready revision of a deployment back on a swarm. Nothing is\n"
    "uploaded or rebuilt: this is the reverse of zv stop, and puts the same images\n"
    "back up.\n"
    "\n"
    "The deployment comes from the argument, then, as for zv deploy, deployment: in\n"
    ".zv.yml, then the current git branch, slugified. The application comes from\n"
    "--app, then app: in .zv.yml, then the directory name.\n"
    "\n"
    "Starting is credit-gated like a deploy: with an empty balance the platform\n"
    "refuses, and zv says where to top up.\n"
    "\n"
    "The platform answers \"queued\"; zv start then follows the revision until it is\n"
    "running or failed. --detach returns as soon as the platform has accepted it.";

constexpr const char* kStopLong =
    "Tears down whatever runs under the deployment name: its services and overlay\n"
    "network are removed and the revision returns to built. The images stay in the\n"
    "registry, so zv start puts the same ones up again.\n"
    "\n"
    "Names resolve exactly as for zv start.\n"
    "\n"
    "Stopping is never credit-gated: an empty balance only refuses the next deploy\n"
    "and touches nothing already running.";

constexpr const char* kAppUsage = "application slug (default: `app:` in .zv.yml, else the directory name)";

constexpr const char* kNoApplication =
    "no application: pass --app <slug>, set `app:` in .zv.yml, or run inside a named directory";
constexpr const char* kNoDeployment =
    "no deployment: name one, set `deployment:` in .zv.yml, or run on a branch";

// Names come from the command line, a project file or the branch: shown, never obeyed.
using refusal::shown;

// explainToggleFailure's rows, first match wins.
constexpr refusal::Row kToggleRefusals[] = {
    refusal::kOutOfCredit,
    {.status = 404,
     .error = refusal::ErrorMember::Missing,
     .sentence = "{endpoint} cannot switch a deployment {verb} \u2014 `zv {verb}` needs a newer platform"},
    {.status = 409, .extras = refusal::kOrganizations, .sentence = refusal::kChooseOrganization},
    {.status = 409, .sentence = "{message}"},
    {.status = 403, .sentence = "{message}"},
    {.status = 404, .sentence = "{message}"},
};

struct StartOptions {
  std::string app;
  bool detach = false;
  bool buildLogs = false;
  bool browser = false;
};

// The record the watch follows: the activation's revision, without a URL.
upload::Deployment watched(const Activation& a) {
  upload::Deployment d;
  d.ID = a.ID;
  d.Sequence = a.Sequence;
  d.Status = a.Status.str();
  return d;
}

base::Status runStart(Command& cmd, const Settings& settings, const StartOptions& o,
                      const std::vector<std::string>& args, base::Writer& out, const base::Writer& errOut) {
  ZV_ASSIGN_OR_RETURN(toggleTarget t, resolveToggle(cmd, settings, o.app, args));
  const base::Context& ctx = cmd.Context();
  const auto& client = t.session.Client();
  auto activation = client.Activate(ctx, t.app, t.deployment, settings.org);
  if (!activation.ok())
    return explainToggleFailure(activation.error(), "start", t.session.Endpoint(), errOut);
  ZV_TRY(base::print(out, "Starting {}/{} \u2014 revision #{}\n", shown(t.app), shown(t.deployment),
                     activation->Sequence));
  deploy::Outcome outcome{t.app, watched(*activation), activation->Status.str(), {}, o.detach};
  if (!o.detach) {
    settings.json->outcome.reset();
    ZV_TRY(settings.hooks.watchStart(ctx, cmd, settings, client, t.session.Endpoint(), t.app,
                                     watched(*activation), o.buildLogs, o.browser));
    // How the watch saw it end, when it told.
    if (settings.json->outcome) outcome = *settings.json->outcome;
  }
  if (!jsonMode(settings)) return {};
  return writeDocument(cmd, settings, outcomeDocument(t.deployment, outcome));
}

base::Status runStop(Command& cmd, const Settings& settings, const std::string& appOption,
                     const std::vector<std::string>& args, base::Writer& out, const base::Writer& errOut) {
  ZV_ASSIGN_OR_RETURN(toggleTarget t, resolveToggle(cmd, settings, appOption, args));
  auto teardown = t.session.Client().Stop(cmd.Context(), t.app, t.deployment, settings.org);
  if (!teardown.ok()) return explainToggleFailure(teardown.error(), "stop", t.session.Endpoint(), errOut);
  if (jsonMode(settings)) {
    nlohmann::ordered_json revisions = nlohmann::ordered_json::array();
    for (const auto& r : teardown->Revisions) revisions.push_back({{"id", r.ID}, {"sequence", r.Sequence}});
    return writeDocument(cmd, settings,
                         {{"application", t.app}, {"deployment", t.deployment}, {"revisions", revisions}});
  }
  return base::print(out, "Stopping {}/{} \u2014 {}\n", shown(t.app), shown(t.deployment),
                     revisionCount(teardown->Revisions.size()));
}

}  // namespace

base::Result<toggleTarget> resolveToggle(const Command& cmd, const Settings& settings,
                                         const std::string& appOption, const std::vector<std::string>& args) {
  auto [app, appSource] = resolveApp(cmd, settings, appOption);
  if (app.empty()) return base::newError(kNoApplication);
  // No --deployment flag here: without an argument the ladder goes on to the
  // project file and the branch.
  std::string deployment = args.size() == 1 ? args.front() : resolveDeployment(cmd, settings, "").first;
  if (deployment.empty()) return base::newError(kNoDeployment);
  ZV_ASSIGN_OR_RETURN(Session session, Session::Open(settings));
  return toggleTarget{std::move(app), std::move(deployment), std::move(session)};
}

base::Error explainToggleFailure(const base::Error& err, const std::string& verb, const std::string& endpoint,
                                 const base::Writer& errOut) {
  return refusal::Rewrite(err, kToggleRefusals,
                          {.endpoint = endpoint,
                           .more = {{"verb", verb}},
                           .link = [&errOut](std::string_view url) { return ui::Link(errOut, url); }});
}

std::string revisionCount(size_t n) { return plural(static_cast<int64_t>(n), "revision"); }

base::Status followStarted(const base::Context& ctx, const Command& cmd, const Settings& settings,
                           const zvclient::client::Client& client, const std::string& endpoint,
                           const std::string& app, const upload::Deployment& dep, bool buildLogs,
                           bool browser) {
  deploy::DeployRun run = deployRun(cmd, settings);
  run.ctx = ctx;
  run.settings.endpoint = endpoint;
  run.client = client;
  return deploy::followDeployment(run, app, dep, buildLogs, browser, "");
}

std::unique_ptr<Command> newStartCmd(Settings& settings, const base::Streams& streams) {
  auto cmd = std::make_unique<Command>("start [deployment]", "Switch a deployment on", kStartLong);
  cmd->Args = MaximumNArgs(1);
  // The option values live as long as the action that reads them.
  auto opts = std::make_shared<StartOptions>();
  FlagSet& f = cmd->Flags();
  f.String(&opts->app, "app", "", "", kAppUsage);
  f.Bool(&opts->detach, "detach", "d", false, "return as soon as the platform accepts it, without watching");
  f.Bool(&opts->buildLogs, "build-logs", "", false, "print build output while watching");
  f.Bool(&opts->browser, "browser", "", false, "open the failure page in a browser if it lands badly");
  cmd->Run = [&settings, streams, opts](Command& self, const std::vector<std::string>& args) -> base::Status {
    return runStart(self, settings, *opts, args, *streams.out, *streams.err);
  };
  addJsonFlag(*cmd, settings);
  return cmd;
}

std::unique_ptr<Command> newStopCmd(Settings& settings, const base::Streams& streams) {
  auto cmd = std::make_unique<Command>("stop [deployment]", "Switch a deployment off", kStopLong);
  cmd->Args = MaximumNArgs(1);
  auto app = std::make_shared<std::string>();
  cmd->Flags().String(app.get(), "app", "", "", kAppUsage);
  cmd->Run = [&settings, streams, app](Command& self, const std::vector<std::string>& args) -> base::Status {
    return runStop(self, settings, *app, args, *streams.out, *streams.err);
  };
  addJsonFlag(*cmd, settings);
  return cmd;
}

}  // namespace zv::cli
