#include "cli/session.h"

#include "cli/root.h"

namespace zv::cli {

const char* const kNoToken =
    "no API token: run `zv login`, pass --token, set $ZV_TOKEN, or put `token:` in .zv.yml";

base::Result<Session> Session::Open(const Settings& settings) {
  std::string token = resolveToken(settings).first;
  if (token.empty()) return base::newError(kNoToken);
  return Session(settings.endpoint, zvclient::client::New(settings.endpoint, token));
}

}  // namespace zv::cli
