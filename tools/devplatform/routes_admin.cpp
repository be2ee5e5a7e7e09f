// The admin routes (no token; the server is meant for loopback): faults, device
// decisions, upload outcomes, credit, and what tests read back: the requests
// received and the state held.
#include <fmt/format.h>

#include "tools/devplatform/records.h"
#include "tools/devplatform/server_impl.h"

namespace devplatform {

using nlohmann::json;

namespace {

json requestJSON(const RecordedRequest& r) {
  return {{"method", r.method}, {"target", r.target},           {"tokenLabel", r.tokenLabel},
          {"accept", r.accept}, {"contentType", r.contentType}, {"contentLength", r.contentLength},
          {"fault", r.fault}};
}

}  // namespace

void Server::Impl::listFaults(Call& c) { send(c.res, 200, {{"faults", faults.list()}}); }

void Server::Impl::addFault(Call& c) {
  auto j = c.jsonObject();
  if (!j) return send(c.res, Refuse(400, "the request body is not a JSON object"));
  auto f = FaultFromJSON(*j);
  if (!f.ok()) return send(c.res, Refuse(400, f.error().message()));
  faults.add(*f);
  send(c.res, 201, {{"faults", faults.list()}});
}

void Server::Impl::clearFaults(Call& c) {
  faults.clear();
  send(c.res, 200, {{"faults", json::array()}});
}

void Server::Impl::adminDevice(Call& c) {
  auto j = c.jsonObject();
  if (!j) return send(c.res, Refuse(400, "the request body is not a JSON object"));
  std::lock_guard lock(mu);
  const std::string userCode = j->value("user_code", std::string());
  if (j->value("expire", false)) {
    // The code runs out now, as if its lifetime had passed.
    for (auto& d : devices) {
      if (d.userCode != userCode || d.state != "pending") continue;
      d.expires = SteadyNow();
      return send(c.res, 200, json::object());
    }
    return send(c.res, Refuse(404, fmt::format("no login is waiting for code {}", userCode)));
  }
  std::string err = decideDevice(userCode, j->value("approve", true));
  if (!err.empty()) return send(c.res, Refuse(404, err));
  send(c.res, 200, json::object());
}

void Server::Impl::adminOutcome(Call& c) {
  auto j = c.jsonObject();
  if (!j) return send(c.res, Refuse(400, "the request body is not a JSON object"));
  std::string fail = j->value("fail", std::string());
  if (fail != "" && fail != "build" && fail != "rollout" && fail != "rollback")
    return send(c.res, Refuse(400, "fail must be \"\", \"build\", \"rollout\" or \"rollback\""));
  std::lock_guard lock(mu);
  failAt = fail;
  send(c.res, 200, {{"fail", fail}});
}

void Server::Impl::adminCredit(Call& c) {
  auto j = c.jsonObject();
  if (!j) return send(c.res, Refuse(400, "the request body is not a JSON object"));
  std::lock_guard lock(mu);
  Organization* o = state.org(j->value("organization", std::string()));
  if (!o) return send(c.res, Refuse(404, "unknown organization"));
  if (j->contains("balanceCents") && (*j)["balanceCents"].is_number_integer())
    o->balanceCents = (*j)["balanceCents"].get<int64_t>();
  if (j->contains("allowsNegativeBalance") && (*j)["allowsNegativeBalance"].is_boolean())
    o->allowsNegativeBalance = (*j)["allowsNegativeBalance"].get<bool>();
  save();
  send(c.res, 200, CreditJSON(*o, 24));
}

void Server::Impl::adminRequests(Call& c) {
  json list = json::array();
  {
    std::lock_guard lock(mu);
    for (const auto& r : requests) list.push_back(requestJSON(r));
  }
  send(c.res, 200, {{"requests", list}});
}

void Server::Impl::adminClearRequests(Call& c) {
  {
    std::lock_guard lock(mu);
    requests.clear();
  }
  send(c.res, 200, {{"requests", json::array()}});
}

void Server::Impl::adminState(Call& c) {
  std::lock_guard lock(mu);
  // The saved form: token texts are not in it, only their hashes.
  send(c.res, 200, ToJSON(state));
}

}  // namespace devplatform
