// `zv balance` (alias `credit`): each organization's credit balance, the mean
// hourly spend over recent metered usage and the runway that leaves. The
// organization selection and refusal rewriting here are shared with `zv limits`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "cli/command.h"
#include "refusal/refusal.h"
#include "zvclient/client/records.h"

namespace zvclient::client {
class Client;
}

namespace zv::cli {

struct Settings;

// The organizations to report on: the one named by --org (or the project's
// org:), unchecked, else every organization of the user in the platform's order.
[[nodiscard]] base::Result<std::vector<std::string>> balanceOrgs(const base::Context& ctx,
                                                                 const zvclient::client::Client& client,
                                                                 const std::string& org);

// A platform refusal rewritten for the user: a 404 the platform did not
// explain names the missing route and the command that needs a newer
// platform; an explained refusal keeps only the platform's message.
base::Error explainOrgFailure(const base::Error& err, const std::string& resource, const std::string& command,
                              const std::string& endpoint);

// Fetches one organization's record and prints its block; when first is
// false it prints the separating empty line once the record has arrived.
using orgBlock =
    std::function<base::Status(const zvclient::client::Client& client, const std::string& org, bool first)>;

// The run both reports share: token, organizations, then one block per
// organization; a failure is rewritten by explainOrgFailure and ends the run.
[[nodiscard]] base::Status runOrgReport(const Command& cmd, const Settings& settings, base::Writer& out,
                                        const std::string& resource, const std::string& command,
                                        const orgBlock& block);

// --hours kept within 1..168.
int clampHours(int64_t hours);

// "$%.2f" of the cents in dollars; a negative amount reads "$-1.23". The
// top-up advice of every refusal table prints it too.
using refusal::money;

// A runway as a rough figure: days, hours, "about 1 hour" or "less than an hour".
std::string humaniseRunway(std::chrono::nanoseconds d);

// What the balance leaves at the current burn, or why there is no projection.
std::string runwayLine(const zvclient::client::Credit& credit);

// The block of one organization's credit over the (clamped) hours.
[[nodiscard]] base::Status printBalance(base::Writer& out, const zvclient::client::Credit& credit, int hours);

// The `balance` command, also called `credit`.
std::unique_ptr<Command> newBalanceCmd(Settings& settings, const base::Streams& streams);

}  // namespace zv::cli
