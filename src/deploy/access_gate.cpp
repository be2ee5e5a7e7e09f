#include "deploy/access_gate.h"

#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/text.h"
#include "ui/format.h"

namespace zv::deploy {

const GateMode* findGateMode(std::string_view name) {
  for (const GateMode& m : kGateModes)
    if (m.name == name) return &m;
  return nullptr;
}

std::string gateModeList() {
  std::vector<std::string> names;
  for (const GateMode& m : kGateModes) names.emplace_back(m.name);
  return base::Join(names, ", ");
}

base::Status syncProtection(const DeployRun& run, const base::Context& ctx,
                            const zvclient::client::Client& client,
                            const std::optional<zvclient::client::Application>& app,
                            const std::string& deployment,
                            const std::optional<config::ProtectionConfig>& protection) {
  if (!protection || protection->Mode.empty()) return {};
  // Without the record the gate cannot be applied; uploading anyway would put
  // the deployment online without the gate the file asks for.
  if (!app)
    return base::errorf(
        "protection: {} has no /cli API, so the access gate in .zv.yml cannot be applied \u2014 nothing "
        "uploaded "
        "(remove `protection:` from .zv.yml to deploy without it)",
        ui::endpointText(run.settings.endpoint));
  if (deployment.empty())
    return base::newError(
        "protection: needs a deployment name \u2014 pass --deployment, set `deployment:` in .zv.yml, or run "
        "on a "
        "branch");
  const std::string& mode = protection->Mode;
  const GateMode* known = findGateMode(mode);
  if (!known)
    return base::errorf("protection.mode {} in .zv.yml is not one of: {}", base::quote(mode), gateModeList());

  base::Writer& out = run.out();
  const std::string name = base::EscapeControls(deployment);
  if (!known->alwaysSent && mode == app->Protection.Mode)
    return base::print(out, "Access gate for {}: {} (unchanged)\n", name, mode);

  auto updated = client.UpdateDeploymentProtection(ctx, app->Slug, deployment, run.settings.org, mode,
                                                   protection->Username, protection->Password);
  if (!updated.ok()) return base::wrap("protection", updated.error());
  const auto& [gate, token] = *updated;
  const std::string shownMode = base::EscapeControls(gate.Mode);
  if (mode == "inherit")
    ZV_TRY(base::print(out, "Access gate for {}: reverted to application default ({})\n", name, shownMode));
  else
    ZV_TRY(base::print(out, "Access gate for {}: {} (updated)\n", name, shownMode));
  // The only place the user learns the token: printed once, kept nowhere.
  if (!token.empty())
    ZV_TRY(base::print(out, "New access-gate token (shown once \u2014 this will not be shown again):\n  {}\n",
                       base::EscapeControls(token)));
  return {};
}

}  // namespace zv::deploy
