#include "cli/session.h"

#include "cli/format.h"
#include "cli/root.h"

namespace zv::cli {

const char* const kNoToken =
    "no API token: run `zv login`, pass --token, set $ZV_TOKEN, or put `token:` in .zv.yml";

bool missingRoute(const base::Error& err) {
  const auto* api = base::as<zvclient::client::APIError>(err);
  return api != nullptr && api->Status == 404 && !api->Explained;
}

base::Error newerPlatform(const base::Error& err, const std::string& endpoint, std::string_view rest) {
  if (!missingRoute(err)) return err;
  return base::errorf("{} {}", endpointText(endpoint), rest);
}

base::Result<Session> Session::Open(const Settings& settings) {
  ZV_ASSIGN_OR_RETURN(auto resolved, resolveTokenToSend(settings));
  auto [token, source] = std::move(resolved);
  if (token.empty()) {
    // "run `zv login`" would fail the same way: the store is what needs fixing.
    if (base::Error store = unreadableStore())
      return base::wrapf(
          store, "no API token: {} \u2014 fix it, then run `zv login`; or pass --token or set $ZV_TOKEN",
          storeUnreadableText(store));
    return base::newError(kNoToken);
  }
  return Session(settings.endpoint, source, zvclient::client::New(settings.endpoint, token));
}

base::Error Session::NewerPlatform(const base::Error& err, std::string_view rest) const {
  return newerPlatform(err, endpoint_, rest);
}

}  // namespace zv::cli
