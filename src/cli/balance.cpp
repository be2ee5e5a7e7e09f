#include "cli/balance.h"

#include "base/text.h"
#include "cli/format.h"
#include "cli/json.h"
#include "cli/root.h"
#include "cli/session.h"
#include "refusal/refusal.h"
#include "zvclient/client/client.h"

namespace zv::cli {
namespace {

using zvclient::client::Credit;

constexpr const char* kBalanceLong =
    "Prints the credit balance of your organizations, the mean hourly spend over the\n"
    "last --hours of metered usage, and how long the balance lasts at that rate.\n"
    "\n"
    "With --org (or org: in .zv.yml) only that organization is shown; without one,\n"
    "every organization you belong to. The runway is a projection from the mean, not\n"
    "a promise: a deploy that adds containers changes the rate at once.";

constexpr int kMinHours = 1;
constexpr int kMaxHours = 168;

// explainOrgFailure's rows, first match wins.
constexpr refusal::Row kOrgRefusals[] = {
    {.status = 404,
     .error = refusal::ErrorMember::Missing,
     .sentence = "{endpoint} has no /cli {resource} API: `{command}` needs a newer platform"},
    {.error = refusal::ErrorMember::Carried, .sentence = "{message}"},
};

}  // namespace

base::Result<std::vector<std::string>> balanceOrgs(const base::Context& ctx,
                                                   const zvclient::client::Client& client,
                                                   const std::string& org) {
  if (!org.empty()) return std::vector<std::string>{org};
  ZV_ASSIGN_OR_RETURN(auto orgs, client.Organizations(ctx));
  std::vector<std::string> slugs;
  slugs.reserve(orgs.size());
  for (const auto& o : orgs) slugs.push_back(o.Slug);
  return slugs;
}

base::Error explainOrgFailure(const base::Error& err, const std::string& resource, const std::string& command,
                              const std::string& endpoint) {
  return refusal::Rewrite(err, kOrgRefusals,
                          {.endpoint = endpoint, .more = {{"resource", resource}, {"command", command}}});
}

base::Status runOrgReport(const Command& cmd, const Settings& settings, base::Writer& out,
                          const std::string& resource, const std::string& command, const orgBlock& block) {
  ZV_ASSIGN_OR_RETURN(Session session, Session::Open(settings));
  const std::string& endpoint = session.Endpoint();
  const auto& client = session.Client();

  auto orgs = balanceOrgs(cmd.Context(), client, settings.org);
  if (!orgs.ok()) return explainOrgFailure(orgs.error(), resource, command, endpoint);
  if (orgs->empty() && !jsonMode(settings))
    return base::print(out, "No organizations on {}\n", endpointText(endpoint));
  for (size_t i = 0; i < orgs->size(); ++i) {
    auto st = block(client, (*orgs)[i], i == 0);
    if (!st.ok()) return explainOrgFailure(st.error(), resource, command, endpoint);
  }
  return {};
}

int clampHours(int64_t hours) {
  if (hours < kMinHours) return kMinHours;
  if (hours > kMaxHours) return kMaxHours;
  return static_cast<int>(hours);
}

std::string humaniseRunway(std::chrono::nanoseconds d) {
  using std::chrono::hours;
  if (d >= hours(48)) return fmt::format("about {} days", d / hours(24));
  if (d >= hours(2)) return fmt::format("about {} hours", d / hours(1));
  if (d >= hours(1)) return "about 1 hour";
  return "less than an hour";
}

std::string runwayLine(const Credit& credit) {
  if (auto runway = credit.Runway()) return humaniseRunway(*runway);
  if (credit.BalanceCents > 0) return "no projection: nothing is being metered";
  return "none: the balance is used up, so new work is refused until it is topped up";
}

base::Status printBalance(base::Writer& out, const Credit& credit, int hours) {
  // The organization and the warning come from the platform: shown, never obeyed.
  std::string text = base::EscapeControls(credit.Organization) + "\n";
  text += fmt::format("  balance: {}\n", money(credit.BalanceCents));
  const double burn = credit.BurnCentsPerHour();
  if (burn <= 0)
    text += fmt::format("  burn:    nothing metered in the last {}h\n", hours);
  else
    text += fmt::format("  burn:    ${:.2f}/h (mean of the last {}h)\n", burn / 100, hours);
  if (credit.AllowsNegativeBalance) {
    if (!credit.Warning.empty()) text += fmt::format("  note:    {}\n", base::EscapeControls(credit.Warning));
  } else {
    text += fmt::format("  runway:  {}\n", runwayLine(credit));
  }
  return out.write(text);
}

namespace {

std::unique_ptr<Command> balanceCmd(const char* use, Settings& settings, const base::Streams& streams) {
  auto cmd =
      std::make_unique<Command>(use, "Show an organization's balance, burn rate and runway", kBalanceLong);
  cmd->Args = NoArgs();
  // The flag's value lives as long as the command's action.
  auto hours = std::make_shared<int64_t>(24);
  cmd->Flags().Int(hours.get(), "hours", "", 24,
                   "hours of metered usage to average the burn rate over (1-168)");
  cmd->Run = [&settings, streams, hours](Command& self, const std::vector<std::string>&) -> base::Status {
    const int h = clampHours(*hours);
    base::Writer& out = *streams.out;
    nlohmann::ordered_json docs = nlohmann::ordered_json::array();
    ZV_TRY(runOrgReport(
        self, settings, out, "credit", "zv balance",
        [&](const zvclient::client::Client& client, const std::string& org, bool first) -> base::Status {
          ZV_ASSIGN_OR_RETURN(Credit credit, client.Credit(self.Context(), org, h));
          if (jsonMode(settings)) {
            nlohmann::ordered_json doc = toJson(credit);
            doc["hours"] = h;
            docs.push_back(std::move(doc));
            return {};
          }
          if (!first) ZV_TRY(out.write("\n"));
          return printBalance(out, credit, h);
        }));
    if (!jsonMode(settings)) return {};
    return writeDocument(self, settings, {{"organizations", docs}});
  };
  addJsonFlag(*cmd, settings);
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newBalanceCmd(Settings& settings, const base::Streams& streams) {
  auto cmd = balanceCmd("balance", settings, streams);
  cmd->Aliases = {"credit"};
  return cmd;
}

}  // namespace zv::cli
