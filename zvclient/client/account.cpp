// Account operations: who the token belongs to, its organizations, their
// credit and limits.
#include "zvclient/client/client.h"
#include "zvclient/client/internal.h"
#include "zvclient/client/json_internal.h"

namespace zvclient::client {

using base::Context;
using base::Result;

Result<Identity> Client::Me(const Context& ctx) const {
  Identity out;
  ZV_TRY(getJSON(ctx, BaseURL() + "/cli/me", detail::into(out)));
  return out;
}

Result<std::vector<client::Organization>> Client::Organizations(const Context& ctx) const {
  std::vector<client::Organization> out;
  ZV_TRY(getJSON(ctx, BaseURL() + "/cli/organizations", detail::members(std::pair{"organizations", &out})));
  return out;
}

Result<client::Credit> Client::Credit(const Context& ctx, const std::string& org, int hours) const {
  ZV_ASSIGN_OR_RETURN(std::string url, detail::orgURL(BaseURL(), org, "/credit"));
  if (hours > 0) url += "?hours=" + std::to_string(hours);
  client::Credit out;
  ZV_TRY(getJSON(ctx, url, detail::into(out)));
  return out;
}

Result<client::Limits> Client::Limits(const Context& ctx, const std::string& org) const {
  client::Limits out;
  ZV_ASSIGN_OR_RETURN(std::string url, detail::orgURL(BaseURL(), org, "/limits"));
  ZV_TRY(getJSON(ctx, url, detail::into(out)));
  return out;
}

}  // namespace zvclient::client
