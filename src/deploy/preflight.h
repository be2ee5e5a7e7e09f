// The checks `zv deploy` runs between the plan and the upload: that the
// application exists (creating it on the spot when the user agrees) and that
// a deployment name it has never used is meant; then the access gate.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "deploy/run.h"
#include "zvclient/client/client.h"
#include "zvclient/client/records.h"

namespace zv::deploy {

// Asks the platform for the application (organization: the run's org) under a
// "Checking %s on %s" spinner. A missing application goes to
// createApplication, a known one to confirmNewDeployment. None, after a note on
// standard error, when the platform has no /cli API; an ambiguous slug fails
// with "%s pass --org (one of: %s)".
[[nodiscard]] base::Result<std::optional<zvclient::client::Application>> preflight(
    const DeployRun& run, const base::Context& ctx, const zvclient::client::Client& client,
    const std::string& app, const std::string& deployment);

// Offers to create the missing application: in the run's org, or in an
// organization the user may create applications in (chosen, or the only one),
// which applies to this creation only.
[[nodiscard]] base::Result<zvclient::client::Application> createApplication(
    const DeployRun& run, const base::Context& ctx, const zvclient::client::Client& client,
    const std::string& app);

// Asks before a deployment name the application has never used (letter case
// counts); no question for an empty name or an application without deployments.
[[nodiscard]] base::Status confirmNewDeployment(const DeployRun& run,
                                                const zvclient::client::Application& app,
                                                const std::string& name);

// The slugs of the organizations whose canCreateApplications is true, in the
// platform's order.
[[nodiscard]] base::Result<std::vector<std::string>> eligibleOrganizations(
    const base::Context& ctx, const zvclient::client::Client& client);

}  // namespace zv::deploy
