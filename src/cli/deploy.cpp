#include "cli/deploy.h"

#include <tuple>

#include "base/error.h"
#include "base/terminal.h"
#include "cli/browser.h"
#include "cli/explain.h"
#include "cli/json.h"
#include "cli/login.h"
#include "cli/prompt.h"
#include "cli/resolve.h"
#include "cli/root.h"
#include "cli/session.h"
#include "deploy/forward.h"
#include "deploy/plan.h"

namespace zv::cli {
namespace {

constexpr const char* kDeployShort = "Package docker-compose + build contexts and upload a Deployment";

constexpr const char* kDeployLong =
    "Loads the local Compose project, packs every build context into a compressed tar\n"
    "archive, and uploads the Compose file and the contexts to Zarvo as a new immutable\n"
    "Deployment revision.\n"
    "\n"
    "With no options the application is named after the git repository's directory and\n"
    "the deployment after the current branch; .zv.yml (app:, deployment:) or --app and\n"
    "--deployment on the command line set either one.\n"
    "\n"
    "The upload is accepted before anything is built. zv deploy then follows the\n"
    "revision through every step and its build output, and exits non-zero unless the\n"
    "revision reaches running. --detach returns as soon as the upload lands;\n"
    "--no-build-logs watches the steps without the build output.\n"
    "\n"
    "Ctrl-C during the watch asks one question: detach or terminate. Detach stops\n"
    "watching and exits 0 while the deploy carries on; terminate cancels the rollout,\n"
    "keeps the previous revision up and exits 130 once the platform confirms. A second\n"
    "Ctrl-C or an empty answer runs the default, set by --on-interrupt or on-interrupt:\n"
    "in .zv.yml, else terminate. With no terminal (CI), SIGINT or SIGTERM runs\n"
    "terminate at once. A refused cancel exits 1, or 143 after SIGTERM. SIGKILL, as\n"
    "sent by a forgejo-runner job cancel, cannot be caught.\n"
    "\n"
    "An upload identical to the application's current revision is refused as a\n"
    "duplicate; --force mints an empty bump instead.\n"
    "\n"
    "--profile deploys the services of one Compose profile plus those without a\n"
    "profile, and --service (repeatable) deploys only the named services; the two never\n"
    "go together. Either makes a partial revision that keeps every running service it\n"
    "omits, while a deploy with neither removes the services it omits.\n"
    "\n"
    "--browser also opens every printed URL (the build-monitor page and, on failure,\n"
    "the failure page) in a browser.";

}  // namespace

deploy::DeployRun deployRun(const Command& cmd, const Settings& settings) {
  deploy::DeployRun run;
  run.ctx = cmd.Context();
  run.streams = cmd.IO();
  run.settings.endpoint = settings.endpoint;
  run.settings.org = settings.org;
  run.settings.composeFiles = settings.composeFiles;
  run.settings.project = settings.project;
  run.stages = settings.hooks.deploy;
  run.limits = settings.hooks.watchLimits;

  // The seams hold on to cmd and settings, which outlive the run.
  deploy::Hooks& h = run.hooks;
  const Command* c = &cmd;
  const Settings* s = &settings;
  // Under --json nothing is asked: an interrupt runs its default as it does without a terminal.
  h.isInteractive = [c, s] { return !jsonMode(*s) && s->hooks.isInteractive && s->hooks.isInteractive(*c); };
  h.sleep = s->hooks.sleep;
  h.openIfEnabled = [s](base::Writer& w, bool enabled, const std::string& url) {
    openIfEnabled(s->hooks.openBrowser, w, enabled, url);
  };
  h.confirm = [c, s](const std::string& question) { return confirm(*c, *s, question); };
  h.choose = [c, s](const std::string& title, const std::vector<std::string>& options) {
    return choose(*c, *s, title, options);
  };
  h.readAnswer = [c, s](const base::Context& ctx) -> base::Result<std::string> {
    if (jsonMode(*s)) return ErrNoAnswer;
    return readLineFrom(answerReader(*c), ctx);
  };
  h.noAnswer = noAnswer;
  h.explain = Explain;
  h.outcome = [s](const deploy::Outcome& o) { s->json->outcome = o; };
  h.resolveToken = [s] { return resolveTokenToSend(*s); };
  h.promptToken = [c, s](const std::string& endpoint) -> base::Result<std::string> {
    // deploy has no --no-browser, and the project file's no-browser is not read here.
    // Under --json the token is not asked for: it fails as with a closed standard input.
    auto pasted = jsonMode(*s) ? base::Result<std::string>(base::ErrEndOfInput)
                               : promptForToken(*c, *s, endpoint, false);
    if (!pasted.ok()) return base::wrapf(pasted.error(), "{}: {}", kNoToken, pasted.error().message());
    ZV_TRY(saveToken(*c, endpoint, *pasted));
    return pasted;
  };
  return run;
}

std::unique_ptr<Command> newDeployCmd(Settings& settings, const base::Streams&) {
  auto cmd = std::make_unique<Command>("deploy", kDeployShort, kDeployLong);
  cmd->Args = NoArgs();
  // The option values live as long as the action that reads them.
  auto opts = std::make_shared<deploy::Options>();
  FlagSet& f = cmd->Flags();
  f.String(&opts->app, "app", "", "", "target application slug (default: the repository directory name)");
  f.String(&opts->deployment, "deployment", "", "",
           "deployment name (default: the current branch, slugified)");
  f.Bool(&opts->dryRun, "dry-run", "", false, "package and show the plan without uploading");
  f.Bool(&opts->detach, "detach", "d", false,
         "return as soon as the upload is accepted, without waiting for the build and rollout");
  f.Bool(&opts->noBuildLogs, "no-build-logs", "", false,
         "follow the deploy's steps but not the output of its builds");
  f.Bool(&opts->force, "force", "", false,
         "mint a new revision even if it's identical to the current one \u2014 an empty bump");
  f.String(
      &opts->profile, "profile", "", "",
      "deploy the services of this compose `profile`, and the services that have no profile. Keeps every "
      "other running service");
  f.StringArray(
      &opts->services, "service", "", {},
      "deploy only this `service`; repeat the flag to name more. Keeps every other running service. Not "
      "with --profile");
  f.Bool(&opts->browser, "browser", "", false,
         "open the build-monitor page, and the failure page if it lands badly, in a browser");
  f.String(&opts->onInterrupt, "on-interrupt", "", "",
           "the `answer` a second Ctrl-C, or a signal with no terminal, runs: detach or terminate (default: "
           "on-interrupt in .zv.yml, else terminate)");
  cmd->Run = [&settings, opts](Command& self, const std::vector<std::string>&) -> base::Status {
    // What a killed run staged for forwarding would otherwise stay for good.
    deploy::sweepStaleStaging();
    deploy::DeployRun run = deployRun(self, settings);
    run.options = *opts;
    run.options.dryRunFromProject = fromProject(self, "dry-run");
    run.options.onInterruptFromProject = fromProject(self, "on-interrupt");
    deploy::Plan& plan = run.plan;
    std::tie(plan.app, plan.appSource) = resolveApp(self, settings, opts->app);
    if (!plan.app.empty())
      std::tie(plan.deployment, plan.deploymentSource) = resolveDeployment(self, settings, opts->deployment);
    plan.appNote = annotate(plan.appSource);
    plan.deploymentNote = annotate(plan.deploymentSource);
    ZV_TRY(deploy::Deploy(run));
    if (!jsonMode(settings)) return {};
    if (const auto& outcome = settings.json->outcome)
      return writeDocument(self, settings, outcomeDocument(plan.deployment, *outcome));
    // A dry run uploads nothing: the plan's names are the whole answer.
    return writeDocument(
        self, settings,
        {{"application", plan.app}, {"deployment", plan.deployment}, {"dryRun", plan.dryRun}});
  };
  addJsonFlag(*cmd, settings);
  return cmd;
}

}  // namespace zv::cli
