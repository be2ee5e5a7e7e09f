#include "cli/limits.h"

#include "base/text.h"
#include "cli/balance.h"
#include "cli/format.h"
#include "cli/json.h"
#include "cli/root.h"
#include "refusal/refusal.h"
#include "zvclient/client/client.h"

namespace zv::cli {
namespace {

constexpr const char* kLimitsLong =
    "Prints the trust tier of your organizations, each ceiling beside what is live\n"
    "against it, what the tier allows and where to ask for more.\n"
    "\n"
    "With --org (or org: in .zv.yml) only that organization is shown; without one,\n"
    "every organization you belong to. Usage is the declared footprint of what is\n"
    "live: a service that declares no limit counts at the shared-pool default, as\n"
    "the platform counts it when it decides a deploy.";

constexpr int64_t kNanosPerCore = 1000000000;

}  // namespace

std::string tierName(const zvclient::client::Limits& l) {
  if (l.TierLabel.empty()) return l.Tier;
  if (l.Tier.empty() || l.Tier == l.TierLabel) return l.TierLabel;
  return fmt::format("{} ({})", l.TierLabel, l.Tier);
}

std::string ceilingLine(const std::string& usage, const std::optional<std::string>& ceiling) {
  if (ceiling) return usage + " of " + *ceiling;
  return usage + ", no ceiling";
}

std::optional<std::string> intCeiling(const std::optional<int64_t>& n) {
  if (!n) return std::nullopt;
  return std::to_string(*n);
}

std::optional<std::string> bytesCeiling(const std::optional<int64_t>& n) {
  if (!n) return std::nullopt;
  return humanBytes(*n);
}

std::string cores(int64_t nanos) {
  if (nanos == kNanosPerCore) return "1.00 core";
  return fmt::format("{:.2f} cores", static_cast<double>(nanos) / static_cast<double>(kNanosPerCore));
}

std::optional<std::string> coresCeiling(const std::optional<int64_t>& nanos) {
  if (!nanos) return std::nullopt;
  return cores(*nanos);
}

std::string yesNo(bool b) { return b ? "yes" : "no"; }

base::Status printLimits(base::Writer& out, const zvclient::client::Limits& l) {
  // The names, the description and the link come from the platform: shown, never obeyed.
  using refusal::shown;
  std::string text = fmt::format("{}: {} tier\n", shown(l.Organization), shown(tierName(l)));
  if (!l.TierDescription.empty()) text += fmt::format("  {}\n", shown(l.TierDescription));
  text += fmt::format("  containers:  {}\n",
                      ceilingLine(std::to_string(l.Usage.Containers), intCeiling(l.Ceilings.Containers)));
  text += fmt::format("  memory:      {}\n",
                      ceilingLine(humanBytes(l.Usage.MemoryBytes), bytesCeiling(l.Ceilings.MemoryBytes)));
  text += fmt::format("  cpu:         {}\n",
                      ceilingLine(cores(l.Usage.CPUNanos), coresCeiling(l.Ceilings.CPUNanos)));
  text += fmt::format("  own swarm:            {}\n", yesNo(l.Capabilities.OwnSwarm));
  text +=
      fmt::format("  registry access:      {}\n",
                  l.Capabilities.RegistryAccess ? "yes (each person also needs an operator's grant)" : "no");
  text += fmt::format("  unscrutinized images: {}\n", yesNo(l.Capabilities.UnscrutinizedImages));
  if (!l.SupportURL.empty()) text += fmt::format("  support:     {}\n", shown(l.SupportURL));
  return out.write(text);
}

std::unique_ptr<Command> newLimitsCmd(Settings& settings, const base::Streams& streams) {
  auto cmd = std::make_unique<Command>(
      "limits", "Show an organization's trust tier, ceilings, usage and capabilities", kLimitsLong);
  cmd->Args = NoArgs();
  cmd->Run = [&settings, streams](Command& self, const std::vector<std::string>&) -> base::Status {
    base::Writer& out = *streams.out;
    nlohmann::ordered_json docs = nlohmann::ordered_json::array();
    ZV_TRY(runOrgReport(
        self, settings, out, "limits", "zv limits",
        [&](const zvclient::client::Client& client, const std::string& org, bool first) -> base::Status {
          ZV_ASSIGN_OR_RETURN(zvclient::client::Limits limits, client.Limits(self.Context(), org));
          if (jsonMode(settings)) {
            docs.push_back(toJson(limits));
            return {};
          }
          if (!first) ZV_TRY(out.write("\n"));
          return printLimits(out, limits);
        }));
    if (!jsonMode(settings)) return {};
    return writeDocument(self, settings, {{"organizations", docs}});
  };
  addJsonFlag(*cmd, settings);
  return cmd;
}

}  // namespace zv::cli
