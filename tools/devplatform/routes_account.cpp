// The account routes: who the caller is, their organizations, credit and limits.
#include <fmt/format.h>

#include "tools/devplatform/records.h"
#include "tools/devplatform/server_impl.h"

namespace devplatform {

using nlohmann::json;

void Server::Impl::me(Call& c) {
  send(c.res, 200,
       {{"username", state.identity.username},
        {"email", state.identity.email},
        {"displayName", state.identity.displayName},
        {"tokenLabel", c.token->label}});
}

void Server::Impl::organizations(Call& c) {
  json list = json::array();
  for (const auto& o : state.organizations)
    if (orgVisible(*c.token, o.slug)) list.push_back(OrganizationJSON(o));
  send(c.res, 200, {{"organizations", list}});
}

void Server::Impl::credit(Call& c) {
  Organization* o = nullptr;
  if (auto r = orgFor(*c.token, c.arg(0), o)) return send(c.res, r);
  accrue();
  int hours = 24;
  if (c.req.has_param("hours")) {
    try {
      hours = std::stoi(c.req.get_param_value("hours"));
    } catch (const std::exception&) {
      return send(c.res, Refuse(400, "hours must be a whole number"));
    }
    if (hours <= 0) return send(c.res, Refuse(400, "hours must be above 0"));
  }
  send(c.res, 200, CreditJSON(*o, hours));
}

void Server::Impl::limits(Call& c) {
  Organization* o = nullptr;
  if (auto r = orgFor(*c.token, c.arg(0), o)) return send(c.res, r);
  send(c.res, 200, LimitsJSON(*o));
}

}  // namespace devplatform
