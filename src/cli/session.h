// The start every platform command shares: the token from the ladder (or the
// one "no API token" refusal), the Client for the configured endpoint, and the
// old-platform test that refusal/refusal.h keeps with the other refusal rows.
#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"
#include "refusal/refusal.h"
#include "zvclient/client/client.h"

namespace zv::cli {

struct Settings;

// "no API token: run `zv login`, pass --token, set $ZV_TOKEN, or put `token:` in .zv.yml"
extern const char* const kNoToken;

// The old-platform test and its sentence live with the other refusal rows.
using refusal::missingRoute;
using refusal::newerPlatform;

class Session {
 public:
  // The token ladder's token and a client on the settings' endpoint; fails
  // with kNoToken when the ladder finds no token.
  [[nodiscard]] static base::Result<Session> Open(const Settings& settings);

  const std::string& Endpoint() const { return endpoint_; }  // as configured
  const zvclient::client::Client& Client() const { return client_; }

 private:
  Session(std::string endpoint, zvclient::client::Client client)
      : endpoint_(std::move(endpoint)), client_(std::move(client)) {}
  std::string endpoint_;
  zvclient::client::Client client_;
};

}  // namespace zv::cli
