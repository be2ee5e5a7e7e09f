// `zv whoami`: the account the configured token belongs to, the token's own
// label and where the token came from, for the configured endpoint.
#pragma once

#include <memory>
#include <string>

#include "base/io.h"
#include "base/result.h"
#include "cli/command.h"
#include "zvclient/client/records.h"

namespace zv::cli {

struct Settings;

// How whoami names a token source of the ladder: "--token", "$ZV_TOKEN",
// ".zv.yml", and "the credential store" for anything else.
std::string tokenSource(const std::string& source);

// The lines whoami prints for an identity (its fields' control characters
// escaped): "<name> <<email>>", the token line when there is a label, the endpoint.
std::string whoamiText(const zvclient::client::Identity& id, const std::string& source,
                       const std::string& endpoint);

// The `whoami` command.
std::unique_ptr<Command> newWhoamiCmd(Settings& settings, const base::Streams& streams);

}  // namespace zv::cli
