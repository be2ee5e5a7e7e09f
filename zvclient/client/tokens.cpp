// API token operations.
#include "zvclient/client/client.h"
#include "zvclient/client/internal.h"
#include "zvclient/client/json_internal.h"

namespace zvclient::client {

using base::Context;
using base::Error;
using base::Result;

Error TokenScope::validate() const {
  bool scoped = !Application.empty() || !Organization.empty();
  if (scoped == Unscoped) return ErrTokenScope;
  return {};
}

Result<MintedToken> Client::CreateToken(const Context& ctx, const std::string& label, int64_t expiryDays,
                                        const TokenScope& scope) const {
  ZV_TRY(scope.validate());
  detail::ObjectWriter w;
  w.str("label", label);
  if (!scope.Organization.empty()) w.str("organization", scope.Organization);
  if (!scope.Application.empty()) w.str("application", scope.Application);
  if (scope.Unscoped) w.boolean("unscoped", true);
  if (expiryDays != 0) w.num("ttl_days", expiryDays);
  base::http::Request req;
  req.method = "POST";
  req.url = BaseURL() + "/cli/tokens";
  req.body = w.done();
  req.sendBody = true;
  req.headers.set("Content-Type", "application/json");
  MintedToken out;
  ZV_TRY(doRequest(ctx, std::move(req), detail::into(out)));
  return out;
}

Result<std::vector<Token>> Client::ListTokens(const Context& ctx) const {
  std::vector<Token> out;
  ZV_TRY(getJSON(ctx, BaseURL() + "/cli/tokens", detail::members(std::pair{"tokens", &out})));
  return out;
}

Result<TokenRevocation> Client::RevokeToken(const Context& ctx, const std::string& id) const {
  ZV_ASSIGN_OR_RETURN(std::string seg, PathSegment(id, "token id"));
  TokenRevocation out;
  ZV_TRY(doRequest(ctx, detail::bareRequest("DELETE", BaseURL() + "/cli/tokens/" + seg), detail::into(out)));
  return out;
}

}  // namespace zvclient::client
