// Registry credentials from the user's Docker client configuration
// ($DOCKER_CONFIG/config.json or ~/.docker/config.json): stored logins under
// "auths" ("auth" or "username"/"password", "identitytoken"), "credHelpers" per
// registry and the "credsStore" default, both through docker-credential-<name>.
// No configuration or no entry means anonymous access.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace zv::oci {

struct Credentials {
  std::string username;
  std::string password;
  std::string identityToken;  // an OAuth refresh token, traded at the token realm

  bool empty() const { return username.empty() && password.empty() && identityToken.empty(); }
};

// How long a credential helper may take and how much it may print; past
// either it is killed and the lookup fails, so the registry counts as unavailable.
struct HelperLimits {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  size_t outputLimit = 1 << 20;  // per stream
};

// The credentials stored for registry ("docker.io", "localhost:5000"). A missing
// configuration, a registry it does not name, or a helper that reports no
// credentials give empty Credentials. Errors never carry a secret.
[[nodiscard]] base::Result<Credentials> LookupCredentials(const base::Context& ctx,
                                                          const std::string& registry,
                                                          const HelperLimits& limits = {});

// What a configuration's text says for registry: the stored login, or the
// credential helper to ask (helper set, credentials empty). where names the
// file in errors, which never carry a secret.
struct ConfigEntry {
  Credentials credentials;
  std::string helper;
};
[[nodiscard]] base::Result<ConfigEntry> DecodeConfig(std::string_view text, std::string_view where,
                                                     const std::string& registry);

// The credentials in a helper's answer to "get" ({"Username", "Secret"}); program
// names the helper in errors.
[[nodiscard]] base::Result<Credentials> DecodeHelperAnswer(std::string_view answer, std::string_view program);

// Standard base64 (with padding), and its inverse (fails on invalid input).
std::string Base64Encode(std::string_view data);
[[nodiscard]] base::Result<std::string> Base64Decode(std::string_view text);

}  // namespace zv::oci
