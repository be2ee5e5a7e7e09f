#include "cli/session.h"

#include "cli/root.h"

namespace zv::cli {

const char* const kNoToken =
    "no API token: run `zv login`, pass --token, set $ZV_TOKEN, or put `token:` in .zv.yml";

base::Result<Session> Session::Open(const Settings& settings) {
  ZV_ASSIGN_OR_RETURN(auto resolved, resolveTokenToSend(settings));
  const std::string& token = resolved.first;
  if (token.empty()) {
    // "run `zv login`" would fail the same way: the store is what needs fixing.
    if (base::Error store = unreadableStore())
      return base::wrapf(
          store, "no API token: {} \u2014 fix it, then run `zv login`; or pass --token or set $ZV_TOKEN",
          storeUnreadableText(store));
    return base::newError(kNoToken);
  }
  return Session(settings.endpoint, zvclient::client::New(settings.endpoint, token));
}

}  // namespace zv::cli
