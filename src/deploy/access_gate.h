// The access gate: bringing a deployment's gate in line with the project
// file's `protection` block, with one request, or none when nothing changes.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "config/project.h"
#include "deploy/run.h"
#include "zvclient/client/client.h"
#include "zvclient/client/records.h"

namespace zv::deploy {

// One access-gate mode the program knows by name.
struct GateMode {
  std::string_view name;
  // Sent on every deploy: its state cannot be compared (stored credentials,
  // or the application's default that the deployment goes back to).
  bool alwaysSent;
};

// The fixed set, in the order messages list them.
inline constexpr std::array<GateMode, 5> kGateModes = {{
    {"none", false},
    {"basic_auth", true},
    {"token", false},
    {"zarvo_auth", false},
    {"inherit", true},
}};

// The mode named exactly name (letter case counts), or null.
const GateMode* findGateMode(std::string_view name);

// "none, basic_auth, token, zarvo_auth, inherit".
std::string gateModeList();

// Applies the protection block to the deployment of app (the preflight's
// record), organization the run's org. Prints the result lines, and a token
// the platform minted once, to standard output; failures of the platform come
// back as "protection: %w".
[[nodiscard]] base::Status syncProtection(const DeployRun& run, const base::Context& ctx,
                                          const zvclient::client::Client& client,
                                          const std::optional<zvclient::client::Application>& app,
                                          const std::string& deployment,
                                          const std::optional<config::ProtectionConfig>& protection);

}  // namespace zv::deploy
