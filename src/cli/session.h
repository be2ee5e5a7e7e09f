// The start every platform command shares: the token from the ladder (or the
// one "no API token" refusal), the Client for the configured endpoint, and the
// rewriting of a 404 that means the platform predates the route.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "zvclient/client/client.h"

namespace zv::cli {

struct Settings;

// "no API token: run `zv login`, pass --token, set $ZV_TOKEN, or put `token:` in .zv.yml"
extern const char* const kNoToken;

// True when err holds an APIError with status 404 that the platform did not
// explain (no error member): the platform does not know the route.
bool missingRoute(const base::Error& err);

// err unchanged unless missingRoute(err); then a plain error "<endpoint> <rest>"
// with the endpoint as configured (redacted, its control characters escaped).
base::Error newerPlatform(const base::Error& err, const std::string& endpoint, std::string_view rest);

class Session {
 public:
  // The token ladder's token and a client on the settings' endpoint; fails
  // with kNoToken when the ladder finds no token.
  [[nodiscard]] static base::Result<Session> Open(const Settings& settings);

  const std::string& Endpoint() const { return endpoint_; }  // as configured
  const std::string& TokenSource() const { return source_; }
  const zvclient::client::Client& Client() const { return client_; }

  // newerPlatform with this session's endpoint, for example
  // NewerPlatform(err, "has no /cli API \u2014 `zv apps` needs a newer platform").
  base::Error NewerPlatform(const base::Error& err, std::string_view rest) const;

 private:
  Session(std::string endpoint, std::string source, zvclient::client::Client client)
      : endpoint_(std::move(endpoint)), source_(std::move(source)), client_(std::move(client)) {}
  std::string endpoint_;
  std::string source_;
  zvclient::client::Client client_;
};

}  // namespace zv::cli
