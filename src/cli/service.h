// `zv service`: the organization's managed databases and buckets — create,
// list, show, bind to and unbind from applications, retire, restore, and the
// engine catalogue — with platform refusals rewritten as advice.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "cli/command.h"
#include "zvclient/client/records.h"

namespace zv::cli {

struct Settings;

// The time of an RFC 3339 timestamp ("2030-01-02T03:04:05Z", fractional
// seconds and a numeric zone offset accepted); nothing when it is not one.
std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view text);

// The grace period left before until, seen at now: "grace period unknown",
// "grace period over", "under a day left", "1 day left" or "%d days left".
std::string daysLeft(const std::optional<std::string>& until, std::chrono::system_clock::time_point now);

// A platform refusal rewritten for the user, action the phrase of what was
// tried ("list managed services"); the billing link is rendered for errOut.
// Anything that is not a platform answer comes back unchanged.
base::Error explainServiceFailure(const base::Error& err, const std::string& action,
                                  const std::string& endpoint, const base::Writer& errOut);

// explained with "Pass --force to retire it anyway" on a line of its own when
// the operation's own error is a 409; explained unchanged otherwise.
base::Error withForceHint(const base::Error& explained, const base::Error& opErr);

// The applications cell of a table: the slugs joined with ", ", or "unbound".
std::string applicationsCell(const std::vector<std::string>& apps);

// One table row of a live service: organization/slug, engine, state, applications.
std::string serviceRow(const zvclient::client::Service& s);

// s left-aligned in a field of width runes (Go's %-*s); longer text whole.
std::string padRight(std::string_view s, size_t width);

// The `service` group and its subcommands.
std::unique_ptr<Command> newServiceCmd(Settings& settings, const base::Streams& streams);

}  // namespace zv::cli
