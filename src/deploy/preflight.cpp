#include "deploy/preflight.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "refusal/refusal.h"
#include "ui/format.h"
#include "ui/link.h"
#include "ui/spinner.h"

namespace zv::deploy {
namespace {

using ui::endpointText;

using zvclient::client::APIError;
using zvclient::client::Application;
using zvclient::client::Client;

// Names and the platform's words are shown, never obeyed.
using refusal::shown;
using refusal::shownList;

// A question through the shell's prompt; without one there is no answer.
template <typename F, typename... Args>
auto ask(const F& prompt, const Args&... args) -> decltype(prompt(args...)) {
  if (!prompt) return base::newError("no prompt to ask with");
  return prompt(args...);
}

base::Error noAnswerFor(const DeployRun& run, const base::Error& err, const std::string& hint) {
  return run.hooks.noAnswer ? run.hooks.noAnswer(err, hint) : err;
}

}  // namespace

base::Result<std::optional<Application>> preflight(const DeployRun& run, const base::Context& ctx,
                                                   const Client& client, const std::string& app,
                                                   const std::string& deployment) {
  const Settings& settings = run.settings;
  base::Writer& out = run.out();
  ui::Spinner spin =
      ui::Start(out, fmt::format("Checking {} on {}", shown(app), endpointText(settings.endpoint)));
  auto found = client.Application(ctx, app, settings.org);
  spin.Stop();
  if (found.ok()) {
    ZV_TRY(confirmNewDeployment(run, *found, deployment));
    return std::optional<Application>(std::move(*found));
  }
  const base::Error& err = found.error();
  if (run.missingRoute(err)) {
    // Advice beside the deploy: a failure to write it does not stop it.
    (void)base::print(
        run.err(),
        "note: {} has no /cli API \u2014 skipping the pre-upload checks (upgrade the platform to be "
        "asked about new applications and deployments)\n",
        endpointText(settings.endpoint));
    return std::optional<Application>();
  }
  if (const auto* api = base::as<APIError>(err)) {
    if (api->Status == 404) {
      ZV_ASSIGN_OR_RETURN(Application created, createApplication(run, ctx, client, app));
      return std::optional<Application>(std::move(created));
    }
    if (api->Status == 409 && !api->Organizations.empty())
      return base::wrapf(err, "{} pass --org (one of: {})", shown(api->Message),
                         shownList(api->Organizations));
  }
  return err;
}

base::Result<Application> createApplication(const DeployRun& run, const base::Context& ctx,
                                            const Client& client, const std::string& app) {
  const Settings& settings = run.settings;
  base::Writer& out = run.out();
  ZV_TRY(base::print(out, "\nNo application {} on {}.\n", base::quote(app), endpointText(settings.endpoint)));

  // The organization picked here is for this creation only; settings.org stays.
  std::string org = settings.org;
  if (org.empty()) {
    ui::Spinner spin = ui::Start(out, "Looking up your organizations");
    auto eligible = eligibleOrganizations(ctx, client);
    spin.Stop();
    if (!eligible.ok()) return eligible.error();
    if (eligible->empty())
      return base::errorf("no organization to create {} in: you are not an owner or admin of any",
                          base::quote(app));
    // The options are shown escaped; the answer maps back to the platform's slug.
    std::vector<std::string> options;
    options.reserve(eligible->size());
    for (const auto& slug : *eligible) options.push_back(shown(slug));
    auto chosen = ask(run.hooks.choose, "Which organization should it belong to?", options);
    if (!chosen.ok())
      return noAnswerFor(run, chosen.error(),
                         fmt::format("create it first, or pass --org and --yes to create {} automatically",
                                     base::quote(app)));
    for (size_t i = 0; i < options.size(); ++i)
      if (options[i] == *chosen) {
        org = (*eligible)[i];
        break;
      }
  }

  auto yes =
      ask(run.hooks.confirm, fmt::format("Create application {} in {}?", base::quote(app), base::quote(org)));
  if (!yes.ok())
    return noAnswerFor(
        run, yes.error(),
        fmt::format("create {} first, or pass --yes to create it automatically", base::quote(app)));
  if (!*yes) return base::errorf("no application {}: nothing uploaded", base::quote(app));

  ui::Spinner spin = ui::Start(out, fmt::format("Creating {} in {}", shown(app), shown(org)));
  auto created = client.CreateApplication(ctx, app, app, org);
  if (!created.ok()) {
    spin.Stop();
    return created.error();
  }
  spin.Done(fmt::format("Created {} \u2014 {}", shown(created->Slug),
                        ui::LinkTo(out, "open", shown(created->URL))));
  ZV_TRY(base::print(out, "\n"));
  return created;
}

base::Status confirmNewDeployment(const DeployRun& run, const Application& app, const std::string& name) {
  if (name.empty() || app.Deployments.empty() || app.HasDeployment(name)) return {};
  ZV_TRY(base::print(run.out(), "\n{} has no deployment called {} yet (it has: {}).\n", base::quote(app.Slug),
                     base::quote(name), shownList(app.DeploymentNames())));
  auto yes = ask(run.hooks.confirm, fmt::format("Start a new deployment {}?", base::quote(name)));
  if (!yes.ok())
    return noAnswerFor(
        run, yes.error(),
        fmt::format("pass --deployment {} explicitly, or --yes to accept the detected name", shown(name)));
  if (!*yes) return base::errorf("deployment {} not confirmed: nothing uploaded", base::quote(name));
  return {};
}

base::Result<std::vector<std::string>> eligibleOrganizations(const base::Context& ctx, const Client& client) {
  ZV_ASSIGN_OR_RETURN(auto orgs, client.Organizations(ctx));
  std::vector<std::string> slugs;
  for (const auto& o : orgs)
    if (o.CanCreate) slugs.push_back(o.Slug);
  return slugs;
}

}  // namespace zv::deploy
