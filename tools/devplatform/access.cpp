// Who is calling and what they may reach: the bearer token, the scope of a
// scoped token, names looked up across organizations, and the credit gate.
#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "tools/devplatform/server_impl.h"

namespace devplatform {

using nlohmann::json;

namespace {

// A name found in several of the caller's organizations: the caller must pick one.
template <class T>
Refusal severalOrganizations(const char* what, const std::string& slug, const std::vector<T*>& found) {
  json orgs = json::array();
  for (const T* f : found) orgs.push_back(f->organization);
  return Refuse(
      409, fmt::format("{} {} exists in several organizations; name one with org", what, base::quote(slug)),
      {{"organizations", orgs}});
}

}  // namespace

Refusal Server::Impl::authorize(const httplib::Request& req, devplatform::Token*& out) {
  out = nullptr;
  std::string h = req.get_header_value("Authorization");
  if (h.rfind("Bearer ", 0) != 0 || h.size() <= 7)
    return Refuse(401, "missing API token — send it as Authorization: Bearer <token>");
  devplatform::Token* t = state.tokenByHash(Sha256Hex(h.substr(7)));
  if (t == nullptr) return Refuse(401, "the API token is not valid");
  if (t->revokedAt)
    return Refuse(403,
                  fmt::format("the API token {} was revoked on {}", base::quote(t->label), *t->revokedAt));
  if (t->expiresAt) {
    int64_t exp = ParseTimeText(*t->expiresAt);
    if (exp != 0 && exp <= std::time(nullptr))
      return Refuse(401, fmt::format("the API token {} expired on {}", base::quote(t->label), *t->expiresAt));
  }
  t->lastUsedAt = NowText();
  out = t;
  return {};
}

bool Server::Impl::orgVisible(const devplatform::Token& t, const std::string& org) const {
  return !t.organization || *t.organization == org;
}

bool Server::Impl::appVisible(const devplatform::Token& t, const Application& a) const {
  return orgVisible(t, a.organization) && (!t.application || *t.application == a.slug);
}

Refusal Server::Impl::orgFor(const devplatform::Token& t, const std::string& slug, Organization*& out) {
  out = state.org(slug);
  if (out == nullptr) return Refuse(404, fmt::format("organization {} not found", base::quote(slug)));
  if (!orgVisible(t, slug))
    return Refuse(403, fmt::format("this token is limited to organization {}", base::quote(*t.organization)));
  return {};
}

Refusal Server::Impl::findApp(const devplatform::Token& t, const std::string& slug, const std::string& org,
                              Application*& out) {
  out = nullptr;
  if (!org.empty()) {
    Organization* o = nullptr;
    if (auto r = orgFor(t, org, o)) return r;
  }
  std::vector<Application*> found;
  for (auto& a : state.applications)
    if (a.slug == slug && (org.empty() || a.organization == org) && orgVisible(t, a.organization))
      found.push_back(&a);
  if (found.empty()) {
    if (!org.empty())
      return Refuse(404, fmt::format("application {} not found in organization {}", base::quote(slug),
                                     base::quote(org)));
    return Refuse(404, fmt::format("application {} not found", base::quote(slug)));
  }
  if (found.size() > 1) return severalOrganizations("application", slug, found);
  if (!appVisible(t, *found[0]))
    return Refuse(403, fmt::format("this token is limited to application {}", base::quote(*t.application)));
  out = found[0];
  return {};
}

Refusal Server::Impl::findService(const devplatform::Token& t, const std::string& slug,
                                  const std::string& org, bool retired, Service*& out) {
  out = nullptr;
  if (!org.empty()) {
    Organization* o = nullptr;
    if (auto r = orgFor(t, org, o)) return r;
  }
  std::vector<Service*> found;
  for (auto& s : state.services)
    if (s.slug == slug && (org.empty() || s.organization == org) && orgVisible(t, s.organization) &&
        (retired == s.retiredAt.has_value()))
      found.push_back(&s);
  if (found.empty())
    return Refuse(404, fmt::format("{}service {} not found", retired ? "retired " : "", base::quote(slug)));
  if (found.size() > 1) return severalOrganizations("service", slug, found);
  out = found[0];
  return {};
}

Application* Server::Impl::appIn(const std::string& org, const std::string& slug) {
  for (auto& a : state.applications)
    if (a.organization == org && a.slug == slug) return &a;
  return nullptr;
}

Revision* Server::Impl::findRevision(Application& app, const std::string& id) {
  for (auto& r : app.revisions)
    if (r.id == id) return &r;
  return nullptr;
}

Deployment& Server::Impl::deployment(Application& app, const std::string& name) {
  for (auto& d : app.deployments)
    if (d.name == name) return d;
  app.deployments.push_back({name, {"inherit", false}});
  return app.deployments.back();
}

Application* Server::Impl::callApp(Call& c) {
  Application* app = nullptr;
  if (auto r = findApp(*c.token, c.arg(0), c.org(), app)) {
    send(c.res, r);
    return nullptr;
  }
  return app;
}

bool Server::Impl::callRevision(Call& c, Application*& app, Revision*& rev) {
  rev = nullptr;
  app = callApp(c);
  if (!app) return false;
  rev = findRevision(*app, c.arg(1));
  if (!rev) {
    send(c.res, Refuse(404, fmt::format("revision {} not found in application {}", base::quote(c.arg(1)),
                                        base::quote(app->slug))));
    return false;
  }
  return true;
}

Application* Server::Impl::callDeployment(Call& c) {
  Application* app = callApp(c);
  if (!app) return nullptr;
  for (const auto& d : app->deployments)
    if (d.name == c.arg(1)) return app;
  send(c.res, Refuse(404, fmt::format("deployment {} not found in application {}", base::quote(c.arg(1)),
                                      base::quote(app->slug))));
  return nullptr;
}

// Books the hours that passed since the last debit: two cents an hour for
// each running deployment of the organization.
void Server::Impl::accrue() {
  const int64_t now = std::time(nullptr);
  const int64_t hour = now - now % 3600;
  bool changed = false;
  for (auto& o : state.organizations) {
    int64_t last = o.debits.empty() ? hour - 3600 : ParseTimeText(o.debits.back().hour);
    if (last == 0 || last >= hour) continue;
    last = std::max(last, hour - int64_t{30} * 24 * 3600);
    int64_t running = 0;
    for (const auto& a : state.applications)
      if (a.organization == o.slug)
        for (const auto& r : a.revisions) running += r.running ? 1 : 0;
    for (int64_t h = last + 3600; h <= hour; h += 3600) {
      o.debits.push_back({TimeText(h), -2 * running});
      o.balanceCents -= 2 * running;
      changed = true;
    }
    const size_t keep = 30 * 24;
    if (o.debits.size() > keep) o.debits.erase(o.debits.begin(), o.debits.end() - keep);
  }
  if (changed) save();
}

Refusal Server::Impl::creditGate(const std::string& orgSlug) {
  accrue();
  Organization* o = state.org(orgSlug);
  if (o && o->balanceCents <= 0 && !o->allowsNegativeBalance) {
    json extra = {{"billingUrl", base + "/billing/" + orgSlug}};
    if (!o->hidesBalance) extra["balanceCents"] = o->balanceCents;
    return Refuse(402, fmt::format("organization {} has run out of credit", base::quote(orgSlug)), extra);
  }
  return {};
}

}  // namespace devplatform
