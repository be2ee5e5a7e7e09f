#include "cli/deploy.h"

#include <fmt/format.h>

#include "base/env.h"
#include "base/error.h"
#include "base/text.h"
#include "bundle/dropped.h"
#include "cli/format.h"
#include "cli/deploy_submit.h"
#include "cli/resolve.h"
#include "cli/root.h"
#include "compose/compose.h"
#include "ui/spinner.h"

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

constexpr const char* kNoApplication =
    "no application: pass --app <slug>, set `app:` in .zv.yml, or run inside a named directory";

constexpr const char* kDetach = "detach";
constexpr const char* kTerminate = "terminate";

// Names, paths and the endpoint come from the command line, a project file or
// the file system, any of them possibly a hostile clone: shown, never obeyed.
std::string shown(std::string_view s) { return base::EscapeControls(s); }

std::string shownList(const std::vector<std::string>& names) {
  std::vector<std::string> escaped;
  escaped.reserve(names.size());
  for (const auto& n : names) escaped.push_back(shown(n));
  return base::Join(escaped, ", ");
}

// Steps 1 to 17; the submission runs afterwards when the plan is not a dry run.
base::Status runDeploy(Command& cmd, const Settings& settings, const DeployOptions& o, base::Writer& out,
                       base::Writer& errOut) {
  DeployPlan plan;
  std::tie(plan.app, plan.appSource) = resolveApp(cmd, settings, o.app);
  if (plan.app.empty()) return base::newError(kNoApplication);
  std::tie(plan.deployment, plan.deploymentSource) = resolveDeployment(cmd, settings, o.deployment);

  plan.dryRun = o.dryRun;
  if (fromProject(cmd, "dry-run") && settings.project.DryRun) plan.dryRun = true;

  bundle::Selection selection{o.profile, o.services};
  ZV_TRY(selection.Validate());
  ZV_ASSIGN_OR_RETURN(plan.onInterrupt, resolveOnInterrupt(cmd, settings, o.onInterrupt));

  ZV_TRY(base::print(out, "Application:  {}{}\n", shown(plan.app), annotate(plan.appSource)));
  if (!plan.deployment.empty())
    ZV_TRY(base::print(out, "Deployment:   {}{}\n", shown(plan.deployment), annotate(plan.deploymentSource)));
  ZV_TRY(base::print(out, "Endpoint:     {}\n", endpointText(settings.endpoint)));
  // Notes are advice beside the plan: a failure to write them does not stop it.
  for (const std::string& note : planNotes(o.profile)) (void)base::print(errOut, "{}\n", note);

  ui::Spinner spinner = ui::Start(out, "Reading the compose project");
  const auto started = std::chrono::steady_clock::now();
  auto progress = [spinner](const std::string& service, int index, int count) {
    spinner.Label(fmt::format("Packing {}  ({}/{})", shown(service), index + 1, count));
  };
  auto loaded = bundle::LoadSelected(cmd.Context(), settings.composeFiles, progress, selection);
  if (!loaded.ok()) {
    spinner.Stop();
    return loaded.error();
  }
  plan.bundle = std::move(*loaded);
  const bundle::Bundle& b = plan.bundle;
  spinner.Done(fmt::format("Packed {} in {}", plural(static_cast<int64_t>(b.Contexts.size()), "build context"),
                           packedTime(std::chrono::steady_clock::now() - started)));
  for (const std::string& note : b.InterpolationNotes()) (void)base::print(errOut, "{}\n", note);

  ZV_TRY(base::print(out, "Compose:      {} \u2014 {} service(s), {} build context(s)\n",
                     shown(b.ProjectName), b.ServiceNames.size(), b.Contexts.size()));
  for (const auto& c : b.Contexts)
    ZV_TRY(base::print(out, "  build {:<16} {}  sha256:{}  ({})\n", shown(c.Service), shown(c.RelContext),
                       c.SHA256.substr(0, 12), humanBytes(static_cast<int64_t>(c.TarGz.size()))));
  ZV_TRY(base::print(out, "Services:     {}\n", shownList(b.ServiceNames)));
  if (b.Partial)
    ZV_TRY(base::print(out, "Partial:      yes \u2014 a running service this revision omits keeps its tasks\n"));

  ZV_ASSIGN_OR_RETURN(auto dropped, bundle::DroppedKeys(b.ComposeYAML));
  if (!dropped.empty()) {
    ZV_TRY(base::print(out, "Dropped:      {} the platform does not act on\n",
                       plural(static_cast<int64_t>(dropped.size()), "key")));
    for (const auto& d : dropped) ZV_TRY(base::print(out, "  {}\n", d.String()));
  }

  if (plan.dryRun) {
    // Seen before anything is ever sent: the token would travel in the archive.
    if (resolveToken(settings).second == "project file")
      (void)base::print(errOut, "{}", projectTokenWarning(settings.project.Path()));
    return base::print(out, "\ndry-run: packaged but not uploaded\n");
  }
  return settings.hooks.submitDeploy(cmd, settings, plan, o);
}

}  // namespace

std::vector<std::string> planNotes(const std::string& profileOption) {
  std::vector<std::string> notes;
  if (profileOption.empty() && !base::Getenv("COMPOSE_PROFILES").empty())
    notes.emplace_back("note: COMPOSE_PROFILES is ignored \u2014 pass --profile to deploy a profile");
  return notes;
}

base::Result<std::string> resolveOnInterrupt(const Command& cmd, const Settings& settings,
                                             const std::string& option) {
  std::string value = option;
  std::string label = "--on-interrupt";
  if (fromProject(cmd, "on-interrupt")) {
    const config::Project& p = settings.project;
    value = p.OnInterrupt;
    label = "on-interrupt in " + shown(p.Path());
  }
  const std::string answer = base::ToLower(base::TrimSpace(value));
  if (answer.empty()) return std::string(kTerminate);
  if (answer == kDetach || answer == kTerminate) return answer;
  return base::errorf("{}: {} is not {} or {}", label, base::quote(value), base::quote(kDetach),
                      base::quote(kTerminate));
}

std::unique_ptr<Command> newDeployCmd(Settings& settings, const base::Streams& streams) {
  auto cmd = std::make_unique<Command>("deploy", kDeployShort, kDeployLong);
  cmd->Args = NoArgs();
  // The option values live as long as the action that reads them.
  auto opts = std::make_shared<DeployOptions>();
  FlagSet& f = cmd->Flags();
  f.String(&opts->app, "app", "", "", "target application slug (default: the repository directory name)");
  f.String(&opts->deployment, "deployment", "", "", "deployment name (default: the current branch, slugified)");
  f.Bool(&opts->dryRun, "dry-run", "", false, "package and show the plan without uploading");
  f.Bool(&opts->detach, "detach", "d", false,
         "return as soon as the upload is accepted, without waiting for the build and rollout");
  f.Bool(&opts->noBuildLogs, "no-build-logs", "", false, "follow the deploy's steps but not the output of its builds");
  f.Bool(&opts->force, "force", "", false,
         "mint a new revision even if it's identical to the current one \u2014 an empty bump");
  f.String(&opts->profile, "profile", "", "",
           "deploy the services of this compose `profile`, and the services that have no profile. Keeps every "
           "other running service");
  f.StringArray(&opts->services, "service", "", {},
                "deploy only this `service`; repeat the flag to name more. Keeps every other running service. Not "
                "with --profile");
  f.Bool(&opts->browser, "browser", "", false,
         "open the build-monitor page, and the failure page if it lands badly, in a browser");
  f.String(&opts->onInterrupt, "on-interrupt", "", "",
           "the `answer` a second Ctrl-C, or a signal with no terminal, runs: detach or terminate (default: "
           "on-interrupt in .zv.yml, else terminate)");
  cmd->Run = [&settings, streams, opts](Command& self, const std::vector<std::string>&) -> base::Status {
    return runDeploy(self, settings, *opts, *streams.out, *streams.err);
  };
  return cmd;
}

}  // namespace zv::cli
