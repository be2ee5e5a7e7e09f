#include "deploy/plan.h"

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "base/env.h"
#include "base/error.h"
#include "base/text.h"
#include "bundle/dropped.h"
#include "compose/compose.h"
#include "deploy/submit.h"
#include "refusal/refusal.h"
#include "ui/format.h"
#include "ui/spinner.h"

namespace zv::deploy {
namespace {

using ui::humanBytes;
using ui::packedTime;
using ui::plural;

constexpr const char* kNoApplication =
    "no application: pass --app <slug>, set `app:` in .zv.yml, or run inside a named directory";

constexpr const char* kDetach = "detach";
constexpr const char* kTerminate = "terminate";

// Names, paths and the endpoint may come from a hostile clone: shown, never obeyed.
using refusal::shown;
using refusal::shownList;

}  // namespace

std::vector<std::string> planNotes(const std::string& profileOption) {
  std::vector<std::string> notes;
  if (profileOption.empty() && !base::Getenv("COMPOSE_PROFILES").empty())
    notes.emplace_back("note: COMPOSE_PROFILES is ignored \u2014 pass --profile to deploy a profile");
  return notes;
}

std::vector<std::string> largeContextNotes(const bundle::Bundle& b) {
  std::vector<std::string> notes;
  std::set<std::string> seen;
  for (const auto& c : b.Contexts) {
    const auto size = static_cast<int64_t>(c.TarGz.size());
    if (size <= kLargeContextBytes || !seen.insert(c.ContextDir).second) continue;
    std::string largest;
    for (const auto& p : c.Largest)
      largest += fmt::format("{}{} ({})", largest.empty() ? "" : ", ", shown(p.path),
                             humanBytes(static_cast<int64_t>(p.bytes)));
    notes.push_back(fmt::format("note: build context {} packs to {}; largest: {} \u2014 add what the build does "
                                "not need to .dockerignore",
                                shown(c.RelContext), humanBytes(size), largest));
  }
  return notes;
}

base::Result<std::string> resolveOnInterrupt(const config::Project& project, bool fromProject,
                                             const std::string& option) {
  std::string value = option;
  std::string label = "--on-interrupt";
  if (fromProject) {
    value = project.OnInterrupt;
    label = "on-interrupt in " + shown(project.Path());
  }
  const std::string answer = base::ToLower(base::TrimSpace(value));
  if (answer.empty()) return std::string(kTerminate);
  if (answer == kDetach || answer == kTerminate) return answer;
  return base::errorf("{}: {} is not {} or {}", label, base::quote(value), base::quote(kDetach),
                      base::quote(kTerminate));
}

base::Status Deploy(DeployRun& run) {
  const Settings& settings = run.settings;
  const Options& o = run.options;
  Plan& plan = run.plan;
  base::Writer& out = run.out();
  base::Writer& errOut = run.err();
  if (plan.app.empty()) return base::newError(kNoApplication);

  plan.dryRun = o.dryRun;
  if (o.dryRunFromProject && settings.project.DryRun) plan.dryRun = true;

  bundle::Selection selection{o.profile, o.services};
  ZV_TRY(selection.Validate());
  ZV_ASSIGN_OR_RETURN(plan.onInterrupt,
                      resolveOnInterrupt(settings.project, o.onInterruptFromProject, o.onInterrupt));

  ZV_TRY(base::print(out, "Application:  {}{}\n", shown(plan.app), plan.appNote));
  if (!plan.deployment.empty())
    ZV_TRY(base::print(out, "Deployment:   {}{}\n", shown(plan.deployment), plan.deploymentNote));
  ZV_TRY(base::print(out, "Endpoint:     {}\n", ui::endpointText(settings.endpoint)));
  // Notes are advice beside the plan: a failure to write them does not stop it.
  for (const std::string& note : planNotes(o.profile)) (void)base::print(errOut, "{}\n", note);

  ui::Spinner spinner = ui::Start(out, "Reading the compose project");
  const auto started = std::chrono::steady_clock::now();
  auto progress = [spinner](const std::string& service, int index, int count) {
    spinner.Label(fmt::format("Packing {}  ({}/{})", shown(service), index + 1, count));
  };
  auto loaded = bundle::LoadSelected(run.ctx, settings.composeFiles, progress, selection);
  if (!loaded.ok()) {
    spinner.Stop();
    return loaded.error();
  }
  plan.bundle = std::move(*loaded);
  const bundle::Bundle& b = plan.bundle;
  spinner.Done(fmt::format("Packed {} in {}",
                           plural(static_cast<int64_t>(b.Contexts.size()), "build context"),
                           packedTime(std::chrono::steady_clock::now() - started)));
  for (const std::string& note : b.InterpolationNotes()) (void)base::print(errOut, "{}\n", note);
  for (const std::string& note : largeContextNotes(b)) (void)base::print(errOut, "{}\n", note);

  ZV_TRY(base::print(out, "Compose:      {} \u2014 {} service(s), {} build context(s)\n",
                     shown(b.ProjectName), b.ServiceNames.size(), b.Contexts.size()));
  for (const auto& c : b.Contexts)
    ZV_TRY(base::print(out, "  build {:<16} {}  sha256:{}  ({})\n", shown(c.Service), shown(c.RelContext),
                       c.SHA256.substr(0, 12), humanBytes(static_cast<int64_t>(c.TarGz.size()))));
  ZV_TRY(base::print(out, "Services:     {}\n", shownList(b.ServiceNames)));
  if (b.Partial)
    ZV_TRY(
        base::print(out, "Partial:      yes \u2014 a running service this revision omits keeps its tasks\n"));

  ZV_ASSIGN_OR_RETURN(auto dropped, bundle::DroppedKeys(b.ComposeYAML));
  if (!dropped.empty()) {
    ZV_TRY(base::print(out, "Dropped:      {} the platform does not act on\n",
                       plural(static_cast<int64_t>(dropped.size()), "key")));
    for (const auto& d : dropped) ZV_TRY(base::print(out, "  {}\n", d.String()));
  }

  if (plan.dryRun) {
    // Seen before anything is ever sent: the token would travel in the archive.
    if (run.hooks.resolveToken) {
      auto token = run.hooks.resolveToken();
      if (token.ok() && token->second == "project file")
        (void)base::print(errOut, "{}", projectTokenWarning(settings.project.Path()));
    }
    return base::print(out, "\ndry-run: packaged but not uploaded\n");
  }
  return run.stages.submit ? run.stages.submit(run) : submitDeployment(run);
}

}  // namespace zv::deploy
