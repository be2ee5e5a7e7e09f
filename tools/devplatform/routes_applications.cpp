// The application routes: listing and creating applications, and what can be
// done to a deployment and its revisions (cancel, detach, start, stop, protect).
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "tools/devplatform/records.h"
#include "tools/devplatform/server_impl.h"

namespace devplatform {

using nlohmann::json;

void Server::Impl::listApplications(Call& c) {
  const bool deps = c.req.get_param_value("deployments") == "1";
  long page = 1;
  if (c.req.has_param("page")) {
    try {
      page = std::stol(c.req.get_param_value("page"));
    } catch (const std::exception&) {
      page = 0;
    }
    if (page < 1) return send(c.res, Refuse(400, "page must be a whole number from 1"));
  }
  std::vector<const Application*> visible;
  for (const auto& a : state.applications)
    if (appVisible(*c.token, a)) visible.push_back(&a);
  const size_t size = static_cast<size_t>(std::max(1, opts.pageSize));
  const size_t from = static_cast<size_t>(page - 1) * size;
  json list = json::array();
  for (size_t i = from; i < visible.size() && i < from + size; ++i)
    list.push_back(ApplicationJSON(base, *visible[i], deps));
  send(c.res, 200, {{"applications", list}, {"hasMore", from + size < visible.size()}});
}

void Server::Impl::createApplication(Call& c) {
  auto j = c.jsonObject();
  if (!j) return send(c.res, Refuse(400, "the request body is not a JSON object"));
  std::string slug = StringMember(*j, "slug"), name = StringMember(*j, "name"),
              orgSlug = StringMember(*j, "organization"), iso = StringMember(*j, "isolationLevel");
  if (!ValidSlug(slug))
    return send(
        c.res,
        Refuse(400, fmt::format("application slug {} must be 1 to 63 lower-case letters, digits and dashes",
                                base::quote(slug))));
  if (orgSlug.empty()) {
    std::vector<std::string> can;
    for (const auto& o : state.organizations)
      if (o.canCreateApplications && orgVisible(*c.token, o.slug)) can.push_back(o.slug);
    if (can.size() != 1)
      return send(
          c.res, Refuse(409, "name the organization to create the application in", {{"organizations", can}}));
    orgSlug = can[0];
  }
  Organization* o = nullptr;
  if (auto r = orgFor(*c.token, orgSlug, o)) return send(c.res, r);
  if (c.token->application)
    return send(c.res, Refuse(403, "an application-scoped token cannot create applications"));
  if (!o->canCreateApplications)
    return send(c.res, Refuse(403, fmt::format("you may not create applications in organization {}",
                                               base::quote(orgSlug))));
  if (iso.empty()) iso = "shared";
  if (iso != "shared" && iso != "dedicated")
    return send(c.res, Refuse(400, fmt::format("isolation level {} is not one of: shared, dedicated",
                                               base::quote(iso))));
  for (const auto& a : state.applications)
    if (a.slug == slug && a.organization == orgSlug)
      return send(c.res, Refuse(409, fmt::format("application {} already exists in organization {}",
                                                 base::quote(slug), base::quote(orgSlug))));
  Application a;
  a.slug = slug;
  a.name = name.empty() ? slug : name;
  a.organization = orgSlug;
  a.isolationLevel = iso;
  a.protection = {"none", false};
  state.applications.push_back(a);
  save();
  send(c.res, 201, ApplicationJSON(base, state.applications.back(), true));
}

void Server::Impl::getApplication(Call& c) {
  Application* app = callApp(c);
  if (!app) return;
  send(c.res, 200, ApplicationJSON(base, *app, true));
}

void Server::Impl::getRevision(Call& c) {
  Application* app = nullptr;
  Revision* r = nullptr;
  if (!callRevision(c, app, r)) return;
  send(c.res, 200, RevisionJSON(base, *app, *r));
}

void Server::Impl::cancelRevision(Call& c) {
  Application* app = nullptr;
  Revision* r = nullptr;
  if (!callRevision(c, app, r)) return;
  const std::string label = fmt::format("revision #{}", r->sequence);
  if (r->status == "deploying")
    return send(c.res, Refuse(409, label + " is already rolling out", {{"status", r->status}}));
  if (TerminalStatus(r->status))
    return send(
        c.res, Refuse(409, fmt::format("{} already ended as {}", label, r->status), {{"status", r->status}}));
  if (r->status == "built" && r->plan.empty())
    return send(c.res, Refuse(409, label + " is not being deployed", {{"status", r->status}}));
  finishNow(*app, *r, "cancelled", "cancelled by " + state.identity.username);
  save();
  send(c.res, 200,
       {{"id", r->id}, {"sequence", r->sequence}, {"status", r->status}, {"statusReason", r->statusReason}});
}

void Server::Impl::detachRevision(Call& c) {
  Application* app = nullptr;
  Revision* r = nullptr;
  if (!callRevision(c, app, r)) return;
  if (TerminalStatus(r->status))
    return send(c.res, Refuse(409, fmt::format("revision #{} already ended as {}", r->sequence, r->status),
                              {{"status", r->status}}));
  r->detached = true;
  save();
  send(c.res, 200, {{"id", r->id}, {"sequence", r->sequence}, {"detached", true}});
}

void Server::Impl::stopDeployment(Call& c) {
  Application* app = callDeployment(c);
  if (!app) return;
  const std::string& name = c.arg(1);
  json revs = json::array();
  for (auto& r : app->revisions) {
    if (r.deployment != name || !(r.running || (!r.plan.empty() && r.status == "deploying") ||
                                  (!r.plan.empty() && r.status == "built")))
      continue;
    revs.push_back({{"id", r.id}, {"sequence", r.sequence}});
    finishNow(*app, r, "built", "stopped by " + state.identity.username);
    r.running = false;
  }
  save();
  send(c.res, 200, {{"name", name}, {"revisions", revs}});
}

void Server::Impl::activateDeployment(Call& c) {
  Application* app = callDeployment(c);
  if (!app) return;
  const std::string& name = c.arg(1);
  if (auto r = creditGate(app->organization)) return send(c.res, r);
  Revision* ready = nullptr;
  for (auto& r : app->revisions) {
    if (r.deployment != name) continue;
    if (r.running || !r.plan.empty())
      return send(c.res, Refuse(409, fmt::format("deployment {} is already {}", base::quote(name),
                                                 r.running ? "running" : "starting")));
    if (r.status == "built" && (!ready || r.sequence > ready->sequence)) ready = &r;
  }
  if (!ready)
    return send(c.res,
                Refuse(409, fmt::format("deployment {} has no built revision to start", base::quote(name))));
  ready->statusReason.clear();
  ready->failure.reset();
  plan(*app, *ready, false, "", ready->endpoints);
  save();
  send(c.res, 200, {{"name", name}, {"id", ready->id}, {"sequence", ready->sequence}, {"status", "queued"}});
}

void Server::Impl::setProtection(Call& c) {
  Application* app = callApp(c);
  if (!app) return;
  auto j = c.jsonObject();
  if (!j) return send(c.res, Refuse(400, "the request body is not a JSON object"));
  std::string mode = StringMember(*j, "mode"), user = StringMember(*j, "username"),
              pass = StringMember(*j, "password");
  static const std::set<std::string> kModes = {"none", "basic_auth", "token", "zarvo_auth", "inherit"};
  if (!kModes.count(mode))
    return send(
        c.res,
        Refuse(400,
               fmt::format("protection mode {} is not one of: none, basic_auth, token, zarvo_auth, inherit",
                           base::quote(mode))));
  if (mode == "basic_auth" && (user.empty() || pass.empty()))
    return send(c.res, Refuse(400, "basic_auth needs a username and a password"));
  Deployment& d = deployment(*app, c.arg(1));
  d.protection.mode = mode;
  // The password is checked for presence only and never kept.
  d.protection.hasCredential = mode == "basic_auth" || mode == "token";
  std::string gate = mode == "token" ? "zvg_" + RandomHex(16) : "";
  save();
  // An inheriting deployment answers with the gate it now has: the application's default.
  const Protection& now = mode == "inherit" ? app->protection : d.protection;
  send(c.res, 200,
       {{"accessGateToken", gate}, {"protection", {{"mode", now.mode}, {"hasCredential", now.hasCredential}}}});
}

}  // namespace devplatform
