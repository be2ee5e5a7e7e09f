// The managed-service routes: the engine catalogue, services, their bindings
// to applications, retirement and restoration.
#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "tools/devplatform/records.h"
#include "tools/devplatform/server_impl.h"

namespace devplatform {

using nlohmann::json;

void Server::Impl::engines(Call& c) {
  json list = json::array();
  for (const auto& e : state.engines) list.push_back(EngineJSON(e));
  send(c.res, 200, {{"engines", list}});
}

void Server::Impl::listServices(Call& c) {
  const std::string org = c.org();
  if (!org.empty()) {
    Organization* o = nullptr;
    if (auto r = orgFor(*c.token, org, o)) return send(c.res, r);
  }
  const bool retired = c.param("retired") == "true";
  json list = json::array();
  for (const auto& s : state.services)
    if ((org.empty() || s.organization == org) && orgVisible(*c.token, s.organization) &&
        retired == s.retiredAt.has_value())
      list.push_back(ServiceJSON(s));
  send(c.res, 200, {{"services", list}});
}

void Server::Impl::createService(Call& c) {
  auto j = c.jsonObject();
  if (!j) return send(c.res, Refuse(400, "the request body is not a JSON object"));
  std::string slug = StringMember(*j, "slug"), engine = StringMember(*j, "engine"),
              orgSlug = StringMember(*j, "organization");
  if (orgSlug.empty()) {
    std::vector<std::string> mine;
    for (const auto& o : state.organizations)
      if (orgVisible(*c.token, o.slug)) mine.push_back(o.slug);
    if (mine.size() != 1)
      return send(c.res,
                  Refuse(409, "name the organization to create the service in", {{"organizations", mine}}));
    orgSlug = mine[0];
  }
  Organization* o = nullptr;
  if (auto r = orgFor(*c.token, orgSlug, o)) return send(c.res, r);
  if (!ValidSlug(slug))
    return send(
        c.res,
        Refuse(400, fmt::format("service name {} must be 1 to 63 lower-case letters, digits and dashes",
                                base::quote(slug))));
  const Engine* eng = nullptr;
  for (const auto& e : state.engines)
    if (e.name == engine || (engine.empty() && e.isDefault && !eng)) eng = &e;
  // No engine named: the catalogue's first default one.
  if (eng) engine = eng->name;
  if (!eng)
    return send(c.res, Refuse(400, fmt::format("engine {} is not in the catalogue", base::quote(engine))));
  for (const auto& s : state.services)
    if (s.slug == slug && s.organization == orgSlug && !s.retiredAt)
      return send(c.res, Refuse(409, fmt::format("a service named {} already exists in organization {}",
                                                 base::quote(slug), base::quote(orgSlug))));
  if (auto r = creditGate(orgSlug)) return send(c.res, r);
  Service s;
  s.slug = slug;
  s.organization = orgSlug;
  s.engine = engine;
  s.state = "ready";
  s.usageBytes = 0;
  if (eng->deprecated) s.warning = engine + " is past end of life; plan a migration";
  state.services.push_back(s);
  save();
  send(c.res, 201, ServiceJSON(s));
}

void Server::Impl::getService(Call& c) {
  Service* s = nullptr;
  if (auto r = findService(*c.token, c.arg(0), c.org(), false, s)) return send(c.res, r);
  send(c.res, 200, ServiceJSON(*s));
}

void Server::Impl::destroyService(Call& c) {
  const std::string& slug = c.arg(0);
  Service* s = nullptr;
  if (auto r = findService(*c.token, slug, c.org(), false, s)) return send(c.res, r);
  const bool force = c.param("force") == "true";
  if (!s->applications.empty() && !force)
    return send(c.res,
                Refuse(409, fmt::format("service {} is still bound to {}; pass force to retire it anyway",
                                        base::quote(slug), fmt::join(s->applications, ", "))));
  json bound = s->applications;
  s->retiredAt = NowText();
  s->restorableUntil = TimeText(std::time(nullptr) + 7 * 86400);
  s->state = "retired";
  save();
  send(c.res, 200, {{"service", slug}, {"destroyed", true}, {"applications", bound}});
}

void Server::Impl::restoreService(Call& c) {
  const std::string& slug = c.arg(0);
  Service* s = nullptr;
  if (auto r = findService(*c.token, slug, c.org(), true, s)) return send(c.res, r);
  for (const auto& other : state.services)
    if (other.slug == slug && other.organization == s->organization && !other.retiredAt)
      return send(c.res,
                  Refuse(409, fmt::format("a live service named {} already exists", base::quote(slug))));
  int64_t until = s->restorableUntil ? ParseTimeText(*s->restorableUntil) : 0;
  if (until != 0 && until < std::time(nullptr))
    return send(c.res,
                Refuse(410, fmt::format("the grace period of service {} has ended", base::quote(slug))));
  s->retiredAt.reset();
  s->restorableUntil.reset();
  s->state = "ready";
  save();
  json j = ServiceJSON(*s);
  j["restored"] = true;
  send(c.res, 200, j);
}

void Server::Impl::bindService(Call& c) {
  const std::string& slug = c.arg(0);
  Service* s = nullptr;
  if (auto r = findService(*c.token, slug, c.org(), false, s)) return send(c.res, r);
  auto j = c.jsonObject();
  if (!j) return send(c.res, Refuse(400, "the request body is not a JSON object"));
  std::string appSlug = StringMember(*j, "application");
  Application* app = nullptr;
  if (auto r = findApp(*c.token, appSlug, s->organization, app)) return send(c.res, r);
  if (std::find(s->applications.begin(), s->applications.end(), appSlug) != s->applications.end())
    return send(c.res, Refuse(409, fmt::format("service {} is already bound to {}", base::quote(slug),
                                               base::quote(appSlug))));
  s->applications.push_back(appSlug);
  std::string kind;
  for (const auto& e : state.engines)
    if (e.name == s->engine) kind = e.kind;
  // Slugs are ASCII (ValidSlug), so a byte-wise upper case is the whole rule.
  std::string up = slug;
  std::transform(up.begin(), up.end(), up.begin(),
                 [](char ch) { return ch == '-' ? '_' : static_cast<char>(std::toupper(ch)); });
  std::vector<std::string> keys;
  if (kind == "database")
    keys = {up + "_DATABASE_URL", up + "_HOST", up + "_PASSWORD", up + "_USER"};
  else if (kind == "cache")
    keys = {up + "_REDIS_URL"};
  else
    keys = {up + "_S3_ACCESS_KEY_ID", up + "_S3_BUCKET", up + "_S3_ENDPOINT", up + "_S3_SECRET_ACCESS_KEY"};
  save();
  send(c.res, 201,
       {{"service", slug},
        {"application", appSlug},
        {"injectedKeys", keys},
        {"sidecarService", kind == "database" ? slug + "-proxy" : ""}});
}

void Server::Impl::unbindService(Call& c) {
  const std::string& slug = c.arg(0);
  Service* s = nullptr;
  if (auto r = findService(*c.token, slug, c.org(), false, s)) return send(c.res, r);
  auto it = std::find(s->applications.begin(), s->applications.end(), c.arg(1));
  if (it == s->applications.end())
    return send(c.res, Refuse(404, fmt::format("service {} is not bound to {}", base::quote(slug),
                                               base::quote(c.arg(1)))));
  s->applications.erase(it);
  save();
  send(c.res, 200, {{"service", slug}, {"application", c.arg(1)}, {"unbound", true}});
}

}  // namespace devplatform
