// `zv token`: mint, list, revoke and rotate the user's own API tokens. A new
// token is scoped as narrowly as the working directory allows; the token in use
// is not revoked without --yes; rotation mints before it revokes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "cli/command.h"
#include "zvclient/client/client.h"
#include "zvclient/client/records.h"

namespace zv::cli {

struct Settings;

// The scope a new token asks for, and the reminder that it could be narrower.
struct resolvedScope {
  zvclient::client::TokenScope scope;
  std::string note;  // "" when there is nothing to remind of
};

// The scope from --app (when given on cmd's command line, even empty) or
// `app:`, the organization of settings, and the two scope flags.
[[nodiscard]] base::Result<resolvedScope> resolveTokenScope(const Command& cmd, const Settings& settings,
                                                            const std::string& appFlag, bool organization,
                                                            bool unscoped);

// The reminder that a narrower scope was at hand; "" when none was.
std::string widerThanNecessaryNote(const std::string& app, const std::string& org, const std::string& flag);

// "app:<slug>", else "org:<slug>", else "unscoped".
std::string describeScope(const zvclient::client::Token& t);

// The refusal to revoke the very token this command runs with (unless --yes);
// null whenever that cannot be decided.
base::Error guardAgainstSelfRevoke(const Command& cmd, const Settings& settings,
                                   const zvclient::client::Client& client, const std::string& id);

// The token whose id is ref, else the one live token labelled ref.
[[nodiscard]] base::Result<zvclient::client::Token> findToken(const Command& cmd,
                                                              const zvclient::client::Client& client,
                                                              const std::string& ref,
                                                              const std::string& endpoint);

// A platform refusal rewritten for the user; action is what was tried ("list tokens").
base::Error explainTokenFailure(const base::Error& err, const std::string& action,
                                const std::string& endpoint);

// The `token` group and its subcommands.
std::unique_ptr<Command> newTokenCmd(Settings& settings, const base::Streams& streams);

}  // namespace zv::cli
