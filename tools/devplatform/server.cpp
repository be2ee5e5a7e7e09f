// The HTTP side of the dev platform. Routing is done by hand on the raw
// request target so that a name with an escaped "/" stays one segment. One
// mutex guards the state, the device logins and the simulation; the
// condition variable wakes streams when a revision gains frames and the
// simulator when a plan changes. Streams block inside httplib's content
// provider, so the thread pool is sized for many of them at once.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "tools/devplatform/devplatform.h"
#include "tools/devplatform/faults.h"
#include "tools/devplatform/records.h"
#include "tools/devplatform/state.h"
#include "tools/devplatform/upload.h"

namespace devplatform {

using nlohmann::json;
using SteadyMs = int64_t;

namespace {

constexpr int kStreamThreads = 64;

SteadyMs steadyNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string percentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The raw path of the target split at "/" and each segment decoded.
std::vector<std::string> segments(const std::string& target) {
  std::string path = target.substr(0, target.find('?'));
  std::vector<std::string> out;
  size_t start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string seg = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    out.push_back(percentDecode(seg));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::string htmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

bool validSlug(const std::string& s) {
  if (s.empty() || s.size() > 63) return false;
  if (s.front() == '-' || s.back() == '-') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Closes the connection a request came on before anything is written: the
// socket is found by its two port numbers and shut down (httplib owns the fd).
void shutdownConnection(const httplib::Request& req) {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    int fd = atoi(e->d_name);
    if (fd <= 2) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    auto port = [](const sockaddr_storage& a) -> int {
      if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
      if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
      return -1;
    };
    if (port(local) == req.local_port && port(peer) == req.remote_port) {
      ::shutdown(fd, SHUT_RDWR);
      break;
    }
  }
  closedir(d);
}

struct Refusal {
  int status = 0;
  json body;
  explicit operator bool() const { return status != 0; }
};

Refusal refuse(int status, const std::string& message, json extra = json::object()) {
  extra["error"] = message;
  return {status, extra};
}

struct DeviceLogin {
  std::string deviceCode;
  std::string userCode;
  std::string host;
  SteadyMs expires = 0;
  std::string state = "pending";  // pending, approved, denied, used
  std::string token;              // held from approval until the one poll that takes it
  std::string label;
};

struct ReleaseFile {
  Release release;
  std::string file;  // base name
  std::string sha256;
  int64_t size = 0;
};

}  // namespace

struct Server::Impl {
  Options opts;
  httplib::Server http;
  std::thread listener;
  std::thread simulator;

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  State state;
  bool started = false;
  bool stopping = false;
  std::string base;
  std::string seedToken;
  std::string failAt;
  std::vector<DeviceLogin> devices;
  std::vector<ReleaseFile> releases;
  FaultTable faults;

  explicit Impl(Options o) : opts(std::move(o)) {}

  // ---- helpers (mu held) ----

  void save() {
    if (opts.statePath.empty()) return;
    // A failed save is not fatal to the request; the next mutation retries.
    (void)SaveState(state, opts.statePath);
  }

  void wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, d, [&] { return stopping; });
  }

  struct Caller {
    devplatform::Token* token = nullptr;
  };

  Refusal authorize(const httplib::Request& req, Caller& caller) {
    std::string h = req.get_header_value("Authorization");
    if (h.rfind("Bearer ", 0) != 0 || h.size() <= 7)
      return refuse(401, "missing API token — send it as Authorization: Bearer <token>");
    devplatform::Token* t = state.tokenByHash(Sha256Hex(h.substr(7)));
    if (t == nullptr) return refuse(401, "the API token is not valid");
    if (t->revokedAt) return refuse(403, fmt::format("the API token {} was revoked on {}", base::quote(t->label), *t->revokedAt));
    if (t->expiresAt) {
      int64_t exp = ParseTimeText(*t->expiresAt);
      if (exp != 0 && exp <= std::time(nullptr))
        return refuse(401, fmt::format("the API token {} expired on {}", base::quote(t->label), *t->expiresAt));
    }
    t->lastUsedAt = NowText();
    caller.token = t;
    return {};
  }

  bool orgVisible(const Caller& c, const std::string& org) const {
    return !c.token->organization || *c.token->organization == org;
  }
  bool appVisible(const Caller& c, const Application& a) const {
    return orgVisible(c, a.organization) && (!c.token->application || *c.token->application == a.slug);
  }

  Refusal orgFor(const Caller& c, const std::string& slug, Organization*& out) {
    out = state.org(slug);
    if (out == nullptr) return refuse(404, fmt::format("organization {} not found", base::quote(slug)));
    if (!orgVisible(c, slug))
      return refuse(403, fmt::format("this token is limited to organization {}", base::quote(*c.token->organization)));
    return {};
  }

  Refusal findApp(const Caller& c, const std::string& slug, const std::string& org, Application*& out) {
    out = nullptr;
    if (!org.empty()) {
      Organization* o = nullptr;
      if (auto r = orgFor(c, org, o)) return r;
    }
    std::vector<Application*> found;
    for (auto& a : state.applications)
      if (a.slug == slug && (org.empty() || a.organization == org) && orgVisible(c, a.organization)) found.push_back(&a);
    if (found.empty()) {
      if (!org.empty())
        return refuse(404, fmt::format("application {} not found in organization {}", base::quote(slug), base::quote(org)));
      return refuse(404, fmt::format("application {} not found", base::quote(slug)));
    }
    if (found.size() > 1) {
      json orgs = json::array();
      for (auto* a : found) orgs.push_back(a->organization);
      return refuse(409, fmt::format("application {} exists in several organizations; name one with org", base::quote(slug)),
                    {{"organizations", orgs}});
    }
    if (!appVisible(c, *found[0]))
      return refuse(403, fmt::format("this token is limited to application {}", base::quote(*c.token->application)));
    out = found[0];
    return {};
  }

  // Books the hours that passed since the last debit: two cents an hour for
  // each running deployment of the organization.
  void accrue() {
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

  Refusal creditGate(const std::string& orgSlug) {
    accrue();
    Organization* o = state.org(orgSlug);
    if (o && o->balanceCents <= 0 && !o->allowsNegativeBalance)
      return refuse(402, fmt::format("organization {} has run out of credit", base::quote(orgSlug)),
                    {{"balanceCents", o->balanceCents}, {"billingUrl", base + "/billing/" + orgSlug}});
    return {};
  }

  Revision* findRevision(Application& app, const std::string& id) {
    for (auto& r : app.revisions)
      if (r.id == id) return &r;
    return nullptr;
  }

  Deployment& deployment(Application& app, const std::string& name) {
    for (auto& d : app.deployments)
      if (d.name == name) return d;
    app.deployments.push_back({name, {"inherit", false}});
    return app.deployments.back();
  }

  // ---- simulation (mu held) ----

  std::string endSentence(const Application& app, const Revision& r) const {
    const std::string who = fmt::format("Deployment #{} of {}/{}", r.sequence, app.slug, r.deployment);
    if (r.status == "running") return who + " is running.";
    if (r.status == "failed") return who + " failed: " + r.statusReason;
    if (r.status == "cancelled") return who + " was cancelled; the previous revision stays up.";
    if (r.status == "rolled_back") return who + " was rolled back.";
    if (r.status == "built") return who + " was stopped; its images are kept.";
    return who + " ended as " + r.status + ".";
  }

  void applyFrame(Application& app, Revision& r, Frame f) {
    if (f.failure) r.failure = f.failure;
    if (!f.endpoints.empty()) r.endpoints = f.endpoints;
    if (!f.status.empty()) {
      r.status = f.status;
      if (f.status == "running") {
        for (auto& o : app.revisions)
          if (o.deployment == r.deployment && o.id != r.id) o.running = false;
        r.running = true;
        app.currentSequence = r.sequence;
        r.statusReason.clear();
      }
    }
    r.frames.push_back(std::move(f));
  }

  // Ends a revision now with a status and its closing sentence.
  void finishNow(Application& app, Revision& r, const std::string& status, const std::string& reason) {
    r.plan.clear();
    r.statusReason = reason;
    Frame st;
    st.status = status;
    applyFrame(app, r, st);
    if (status != "running") r.running = false;
    Frame end;
    end.end = endSentence(app, r);
    applyFrame(app, r, end);
    cv.notify_all();
  }

  std::vector<Endpoint> endpointsFor(const Application& app, const std::string& dep,
                                     const std::map<std::string, std::vector<PortSpec>>& ports, int64_t seq) {
    std::vector<Endpoint> out;
    int n = 0;
    for (const auto& [svc, list] : ports) {
      for (const auto& p : list) {
        Endpoint e;
        e.service = svc;
        e.protocol = p.protocol;
        e.targetPort = p.target;
        if (p.protocol == "tcp" && !p.published) {
          e.edgeRouted = true;
          std::string host = fmt::format("{}--{}--{}.{}.zarvo.localhost", svc, dep, app.slug, app.organization);
          e.host = host;
          e.port = 443;
          e.url = "https://" + host;
        } else if (p.protocol == "tcp" || p.protocol == "udp") {
          e.host = fmt::format("{}.{}.tcp.zarvo.localhost", app.slug, app.organization);
          if (p.published) {
            e.port = *p.published;
          } else {
            e.port = 30000 + seq * 10 + n;
            e.assigned = true;
          }
        } else {
          e.hostUnknownReason = fmt::format("{} ports are not routed from outside", p.protocol);
        }
        out.push_back(e);
        ++n;
      }
    }
    return out;
  }

  // Schedules the build (when `build`) and the rollout of a revision.
  void plan(Application& app, Revision& r, bool build, const std::string& fail, std::vector<Endpoint> endpoints) {
    const SteadyMs step = opts.step.count();
    SteadyMs t = steadyNow();
    auto at = [&](SteadyMs dt, Frame f) {
      t += dt;
      r.plan.emplace_back(t, std::move(f));
    };
    auto failure = [&](const std::string& kind, const std::string& reason) {
      Frame ff;
      ff.failure = Failure{fmt::format("{}-{}", kind, RandomHex(3)), ""};
      ff.failure->url = base + "/failures/" + ff.failure->reference;
      at(step / 4, ff);
      Frame st;
      st.status = "failed";
      st.line = reason;  // carried in the plan only; see due()
      at(0, st);
    };
    if (build) {
      Frame b;
      b.status = "building";
      at(step, b);
      int n = 1;
      for (const auto& svc : r.built) {
        for (std::string line : {fmt::format("#{} [internal] load build definition from Dockerfile", n),
                                 fmt::format("#{} [1/3] FROM docker.io/library/alpine:3.20", n + 1),
                                 fmt::format("#{} [2/3] COPY . /app", n + 2),
                                 fmt::format("#{} [3/3] RUN make", n + 3)}) {
          Frame l;
          l.service = svc;
          l.line = line;
          at(step / 4, l);
        }
        if (fail == "build") {
          Frame l;
          l.service = svc;
          l.line = "ERROR: process \"/bin/sh -c make\" did not complete successfully: exit code: 2";
          at(step / 4, l);
          failure("bld", fmt::format("the build of service {} failed at step 3/3 (RUN make): exit code 2", svc));
          return;
        }
        Frame l;
        l.service = svc;
        l.line = fmt::format("#{} naming to registry.zarvo.localhost/{}/{}:{} done", n + 4, app.slug, svc, r.sequence);
        at(step / 4, l);
        n += 5;
      }
      Frame built;
      built.status = "built";
      at(step / 2, built);
    }
    Frame dep;
    dep.status = "deploying";
    at(step, dep);
    if (fail == "rollout") {
      std::string svc = r.services.empty() ? "app" : r.services.front();
      failure("rol", fmt::format("service {} did not become healthy within 60s", svc));
      return;
    }
    const bool haveEndpoints = !endpoints.empty();
    if (haveEndpoints) {
      Frame e;
      e.endpoints = std::move(endpoints);
      at(step, e);
    }
    Frame run;
    run.status = "running";
    at(haveEndpoints ? 0 : step, run);
    cv.notify_all();
  }

  // Applies every planned frame that is due; returns the next due time or 0.
  SteadyMs due() {
    SteadyMs now = steadyNow(), next = 0;
    bool changed = false;
    for (auto& app : state.applications) {
      for (auto& r : app.revisions) {
        while (!r.plan.empty() && r.plan.front().first <= now) {
          Frame f = std::move(r.plan.front().second);
          r.plan.erase(r.plan.begin());
          changed = true;
          if (f.status == "failed") {
            std::string reason = f.line;
            finishNow(app, r, "failed", reason);
            break;
          }
          bool running = f.status == "running";
          applyFrame(app, r, std::move(f));
          if (running) {
            Frame end;
            end.end = endSentence(app, r);
            applyFrame(app, r, end);
          }
        }
        if (!r.plan.empty() && (next == 0 || r.plan.front().first < next)) next = r.plan.front().first;
      }
    }
    if (changed) {
      save();
      cv.notify_all();
    }
    return next;
  }

  void simulate() {
    std::unique_lock lock(mu);
    while (!stopping) {
      SteadyMs next = due();
      auto wake = next == 0 ? std::chrono::milliseconds(500)
                            : std::chrono::milliseconds(std::max<SteadyMs>(1, next - steadyNow()));
      cv.wait_for(lock, std::min(wake, std::chrono::milliseconds(500)));
    }
  }

  // ---- answers ----

  void send(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  }
  void send(httplib::Response& res, const Refusal& r) { send(res, r.status, r.body); }

  void route(const httplib::Request& req, httplib::Response& res);
  void routeCli(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& seg);
  void upload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
              const std::vector<std::string>& seg);
  void progress(const httplib::Request& req, httplib::Response& res, const std::string& org,
                const std::string& app, const std::string& id);
  void logs(const httplib::Request& req, httplib::Response& res, const std::string& org, const std::string& app,
            const std::string& svc);
  Application* appIn(const std::string& org, const std::string& slug) {
    for (auto& a : state.applications)
      if (a.organization == org && a.slug == slug) return &a;
    return nullptr;
  }
  void device(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& seg);
  void admin(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& seg);
  void install(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& seg);
  void pages(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& seg);
  httplib::Server::HandlerResponse preRoute(const httplib::Request& req, httplib::Response& res);
  std::string decideDevice(const std::string& userCode, bool approve);
};

// ---- the /cli routes ----

void Server::Impl::routeCli(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& seg) {
  const std::string& m = req.method;
  const size_t n = seg.size();
  auto is = [&](std::initializer_list<const char*> words) {
    if (words.size() != n) return false;
    size_t i = 0;
    for (const char* w : words) {
      if (*w != '*' && seg[i] != w) return false;
      ++i;
    }
    return true;
  };
  const std::string org = req.get_param_value("org");
  auto body = [&]() -> std::optional<json> {
    json j = json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
  };
  auto sbody = [](const json& j, const char* key) -> std::string {
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
  };

  // Device authorization carries no token.
  if (m == "POST" && is({"cli", "auth", "device"})) return device(req, res, seg);
  if (m == "POST" && is({"cli", "auth", "token"})) return device(req, res, seg);

  std::unique_lock lock(mu);
  Caller c;
  if (auto r = authorize(req, c)) return send(res, r);
  const bool scoped = c.token->organization || c.token->application;

  if (m == "GET" && is({"cli", "me"})) {
    return send(res, 200, {{"username", state.identity.username}, {"email", state.identity.email},
                           {"displayName", state.identity.displayName}, {"tokenLabel", c.token->label}});
  }
  if (m == "GET" && is({"cli", "organizations"})) {
    json list = json::array();
    for (const auto& o : state.organizations)
      if (orgVisible(c, o.slug)) list.push_back(OrganizationJSON(o));
    return send(res, 200, {{"organizations", list}});
  }
  if (m == "GET" && is({"cli", "organizations", "*", "credit"})) {
    Organization* o = nullptr;
    if (auto r = orgFor(c, seg[2], o)) return send(res, r);
    accrue();
    int hours = 24;
    if (req.has_param("hours")) {
      try {
        hours = std::stoi(req.get_param_value("hours"));
      } catch (const std::exception&) {
        return send(res, refuse(400, "hours must be a whole number"));
      }
      if (hours <= 0) return send(res, refuse(400, "hours must be above 0"));
    }
    return send(res, 200, CreditJSON(*o, hours));
  }
  if (m == "GET" && is({"cli", "organizations", "*", "limits"})) {
    Organization* o = nullptr;
    if (auto r = orgFor(c, seg[2], o)) return send(res, r);
    return send(res, 200, LimitsJSON(*o));
  }

  // Applications.
  if (m == "GET" && is({"cli", "applications"})) {
    const bool deps = req.get_param_value("deployments") == "1";
    long page = 1;
    if (req.has_param("page")) {
      try {
        page = std::stol(req.get_param_value("page"));
      } catch (const std::exception&) {
        page = 0;
      }
      if (page < 1) return send(res, refuse(400, "page must be a whole number from 1"));
    }
    std::vector<const Application*> visible;
    for (const auto& a : state.applications)
      if (appVisible(c, a)) visible.push_back(&a);
    const size_t size = static_cast<size_t>(std::max(1, opts.pageSize));
    const size_t from = static_cast<size_t>(page - 1) * size;
    json list = json::array();
    for (size_t i = from; i < visible.size() && i < from + size; ++i) list.push_back(ApplicationJSON(base, *visible[i], deps));
    return send(res, 200, {{"applications", list}, {"hasMore", from + size < visible.size()}});
  }
  if (m == "POST" && is({"cli", "applications"})) {
    auto j = body();
    if (!j) return send(res, refuse(400, "the request body is not a JSON object"));
    std::string slug = sbody(*j, "slug"), name = sbody(*j, "name"), orgSlug = sbody(*j, "organization"),
                iso = sbody(*j, "isolationLevel");
    if (!validSlug(slug))
      return send(res, refuse(400, fmt::format("application slug {} must be 1 to 63 lower-case letters, digits and dashes", base::quote(slug))));
    if (orgSlug.empty()) {
      std::vector<std::string> can;
      for (const auto& o : state.organizations)
        if (o.canCreateApplications && orgVisible(c, o.slug)) can.push_back(o.slug);
      if (can.size() != 1)
        return send(res, refuse(409, "name the organization to create the application in", {{"organizations", can}}));
      orgSlug = can[0];
    }
    Organization* o = nullptr;
    if (auto r = orgFor(c, orgSlug, o)) return send(res, r);
    if (c.token->application) return send(res, refuse(403, "an application-scoped token cannot create applications"));
    if (!o->canCreateApplications)
      return send(res, refuse(403, fmt::format("you may not create applications in organization {}", base::quote(orgSlug))));
    if (iso.empty()) iso = "shared";
    if (iso != "shared" && iso != "dedicated")
      return send(res, refuse(400, fmt::format("isolation level {} is not one of: shared, dedicated", base::quote(iso))));
    for (const auto& a : state.applications)
      if (a.slug == slug && a.organization == orgSlug)
        return send(res, refuse(409, fmt::format("application {} already exists in organization {}", base::quote(slug), base::quote(orgSlug))));
    Application a;
    a.slug = slug;
    a.name = name.empty() ? slug : name;
    a.organization = orgSlug;
    a.isolationLevel = iso;
    a.protection = {"none", false};
    state.applications.push_back(a);
    save();
    return send(res, 201, ApplicationJSON(base, state.applications.back(), true));
  }
  if (n >= 3 && seg[0] == "cli" && seg[1] == "applications") {
    Application* app = nullptr;
    if (auto r = findApp(c, seg[2], org, app)) return send(res, r);
    if (m == "GET" && n == 3) return send(res, 200, ApplicationJSON(base, *app, true));
    if (n == 6 && seg[3] == "services" && seg[5] == "logs" && m == "GET") {
      const std::string appOrg = app->organization, appSlug = app->slug;
      lock.unlock();
      return logs(req, res, appOrg, appSlug, seg[4]);
    }
    if (n >= 5 && seg[3] == "deployments") {
      const std::string& name = seg[4];
      if (n == 5 && m == "GET") {
        Revision* r = findRevision(*app, name);
        if (!r) return send(res, refuse(404, fmt::format("revision {} not found in application {}", base::quote(name), base::quote(app->slug))));
        return send(res, 200, RevisionJSON(base, *app, *r));
      }
      if (n == 6 && (seg[5] == "cancel" || seg[5] == "detach" || seg[5] == "progress")) {
        Revision* r = findRevision(*app, name);
        if (!r) return send(res, refuse(404, fmt::format("revision {} not found in application {}", base::quote(name), base::quote(app->slug))));
        if (seg[5] == "progress" && m == "GET") {
          const std::string appOrg = app->organization, appSlug = app->slug, id = r->id;
          lock.unlock();
          return progress(req, res, appOrg, appSlug, id);
        }
        if (m != "POST") return send(res, refuse(405, "method not allowed"));
        const std::string label = fmt::format("revision #{}", r->sequence);
        if (seg[5] == "cancel") {
          if (r->status == "deploying")
            return send(res, refuse(409, label + " is already rolling out", {{"status", r->status}}));
          if (TerminalStatus(r->status))
            return send(res, refuse(409, fmt::format("{} already ended as {}", label, r->status), {{"status", r->status}}));
          if (r->status == "built" && r->plan.empty())
            return send(res, refuse(409, label + " is not being deployed", {{"status", r->status}}));
          finishNow(*app, *r, "cancelled", "cancelled by " + state.identity.username);
          save();
          return send(res, 200, {{"id", r->id}, {"sequence", r->sequence}, {"status", r->status}, {"statusReason", r->statusReason}});
        }
        if (TerminalStatus(r->status))
          return send(res, refuse(409, fmt::format("{} already ended as {}", label, r->status), {{"status", r->status}}));
        r->detached = true;
        save();
        return send(res, 200, {{"id", r->id}, {"sequence", r->sequence}, {"detached", true}});
      }
      if (n == 6 && m == "POST" && (seg[5] == "activate" || seg[5] == "stop")) {
        bool known = false;
        for (const auto& d : app->deployments) known = known || d.name == name;
        if (!known)
          return send(res, refuse(404, fmt::format("deployment {} not found in application {}", base::quote(name), base::quote(app->slug))));
        if (seg[5] == "stop") {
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
          return send(res, 200, {{"name", name}, {"revisions", revs}});
        }
        if (auto r = creditGate(app->organization)) return send(res, r);
        Revision* ready = nullptr;
        for (auto& r : app->revisions) {
          if (r.deployment != name) continue;
          if (r.running || !r.plan.empty())
            return send(res, refuse(409, fmt::format("deployment {} is already {}", base::quote(name), r.running ? "running" : "starting")));
          if (r.status == "built" && (!ready || r.sequence > ready->sequence)) ready = &r;
        }
        if (!ready)
          return send(res, refuse(409, fmt::format("deployment {} has no built revision to start", base::quote(name))));
        ready->statusReason.clear();
        ready->failure.reset();
        plan(*app, *ready, false, "", ready->endpoints);
        save();
        return send(res, 200, {{"name", name}, {"id", ready->id}, {"sequence", ready->sequence}, {"status", "queued"}});
      }
      if (n == 6 && m == "PATCH" && seg[5] == "protection") {
        auto j = body();
        if (!j) return send(res, refuse(400, "the request body is not a JSON object"));
        std::string mode = sbody(*j, "mode"), user = sbody(*j, "username"), pass = sbody(*j, "password");
        static const std::set<std::string> kModes = {"none", "basic_auth", "token", "zarvo_auth", "inherit"};
        if (!kModes.count(mode))
          return send(res, refuse(400, fmt::format("protection mode {} is not one of: none, basic_auth, token, zarvo_auth, inherit", base::quote(mode))));
        if (mode == "basic_auth" && (user.empty() || pass.empty()))
          return send(res, refuse(400, "basic_auth needs a username and a password"));
        Deployment& d = deployment(*app, name);
        d.protection.mode = mode;
        // The password is checked for presence only and never kept.
        d.protection.hasCredential = mode == "basic_auth" || mode == "token";
        std::string gate = mode == "token" ? "zvg_" + RandomHex(16) : "";
        save();
        return send(res, 200, {{"accessGateToken", gate},
                               {"protection", {{"mode", d.protection.mode}, {"hasCredential", d.protection.hasCredential}}}});
      }
    }
    return send(res, 404, {{"error", fmt::format("no route {} {}", m, req.path)}});
  }

  // Managed services.
  if (m == "GET" && is({"cli", "service-engines"})) {
    json list = json::array();
    for (const auto& e : state.engines) list.push_back(EngineJSON(e));
    return send(res, 200, {{"engines", list}});
  }
  auto findService = [&](const std::string& slug, bool retired, Service*& out) -> Refusal {
    out = nullptr;
    if (!org.empty()) {
      Organization* o = nullptr;
      if (auto r = orgFor(c, org, o)) return r;
    }
    std::vector<Service*> found;
    for (auto& s : state.services)
      if (s.slug == slug && (org.empty() || s.organization == org) && orgVisible(c, s.organization) &&
          (retired == s.retiredAt.has_value()))
        found.push_back(&s);
    if (found.empty())
      return refuse(404, fmt::format("{}service {} not found", retired ? "retired " : "", base::quote(slug)));
    if (found.size() > 1) {
      json orgs = json::array();
      for (auto* s : found) orgs.push_back(s->organization);
      return refuse(409, fmt::format("service {} exists in several organizations; name one with org", base::quote(slug)),
                    {{"organizations", orgs}});
    }
    out = found[0];
    return {};
  };
  if (m == "GET" && is({"cli", "services"})) {
    if (!org.empty()) {
      Organization* o = nullptr;
      if (auto r = orgFor(c, org, o)) return send(res, r);
    }
    const bool retired = req.get_param_value("retired") == "true";
    json list = json::array();
    for (const auto& s : state.services)
      if ((org.empty() || s.organization == org) && orgVisible(c, s.organization) && retired == s.retiredAt.has_value())
        list.push_back(ServiceJSON(s));
    return send(res, 200, {{"services", list}});
  }
  if (m == "POST" && is({"cli", "services"})) {
    auto j = body();
    if (!j) return send(res, refuse(400, "the request body is not a JSON object"));
    std::string slug = sbody(*j, "slug"), engine = sbody(*j, "engine"), orgSlug = sbody(*j, "organization");
    if (orgSlug.empty()) {
      std::vector<std::string> mine;
      for (const auto& o : state.organizations)
        if (orgVisible(c, o.slug)) mine.push_back(o.slug);
      if (mine.size() != 1) return send(res, refuse(409, "name the organization to create the service in", {{"organizations", mine}}));
      orgSlug = mine[0];
    }
    Organization* o = nullptr;
    if (auto r = orgFor(c, orgSlug, o)) return send(res, r);
    if (!validSlug(slug))
      return send(res, refuse(400, fmt::format("service name {} must be 1 to 63 lower-case letters, digits and dashes", base::quote(slug))));
    const Engine* eng = nullptr;
    for (const auto& e : state.engines)
      if (e.name == engine) eng = &e;
    if (!eng) return send(res, refuse(400, fmt::format("engine {} is not in the catalogue", base::quote(engine))));
    for (const auto& s : state.services)
      if (s.slug == slug && s.organization == orgSlug && !s.retiredAt)
        return send(res, refuse(409, fmt::format("a service named {} already exists in organization {}", base::quote(slug), base::quote(orgSlug))));
    if (auto r = creditGate(orgSlug)) return send(res, r);
    Service s;
    s.slug = slug;
    s.organization = orgSlug;
    s.engine = engine;
    s.state = "ready";
    s.usageBytes = 0;
    if (eng->deprecated) s.warning = engine + " is past end of life; plan a migration";
    state.services.push_back(s);
    save();
    return send(res, 201, ServiceJSON(s));
  }
  if (n >= 3 && seg[0] == "cli" && seg[1] == "services") {
    const std::string& slug = seg[2];
    Service* s = nullptr;
    if (n == 4 && m == "POST" && seg[3] == "restore") {
      if (auto r = findService(slug, true, s)) return send(res, r);
      for (const auto& other : state.services)
        if (other.slug == slug && other.organization == s->organization && !other.retiredAt)
          return send(res, refuse(409, fmt::format("a live service named {} already exists", base::quote(slug))));
      int64_t until = s->restorableUntil ? ParseTimeText(*s->restorableUntil) : 0;
      if (until != 0 && until < std::time(nullptr))
        return send(res, refuse(410, fmt::format("the grace period of service {} has ended", base::quote(slug))));
      s->retiredAt.reset();
      s->restorableUntil.reset();
      s->state = "ready";
      save();
      json j = ServiceJSON(*s);
      j["restored"] = true;
      return send(res, 200, j);
    }
    if (auto r = findService(slug, false, s)) return send(res, r);
    if (n == 3 && m == "GET") return send(res, 200, ServiceJSON(*s));
    if (n == 3 && m == "DELETE") {
      const bool force = req.get_param_value("force") == "true";
      if (!s->applications.empty() && !force)
        return send(res, refuse(409, fmt::format("service {} is still bound to {}; pass force to retire it anyway",
                                                 base::quote(slug), fmt::join(s->applications, ", "))));
      json bound = s->applications;
      s->retiredAt = NowText();
      s->restorableUntil = TimeText(std::time(nullptr) + 7 * 86400);
      s->state = "retired";
      save();
      return send(res, 200, {{"service", slug}, {"destroyed", true}, {"applications", bound}});
    }
    if (n == 4 && m == "POST" && seg[3] == "bindings") {
      auto j = body();
      if (!j) return send(res, refuse(400, "the request body is not a JSON object"));
      std::string appSlug = sbody(*j, "application");
      Application* app = nullptr;
      if (auto r = findApp(c, appSlug, s->organization, app)) return send(res, r);
      if (std::find(s->applications.begin(), s->applications.end(), appSlug) != s->applications.end())
        return send(res, refuse(409, fmt::format("service {} is already bound to {}", base::quote(slug), base::quote(appSlug))));
      s->applications.push_back(appSlug);
      std::string kind;
      for (const auto& e : state.engines)
        if (e.name == s->engine) kind = e.kind;
      std::string up = slug;
      std::transform(up.begin(), up.end(), up.begin(), [](char ch) { return ch == '-' ? '_' : static_cast<char>(std::toupper(ch)); });
      std::vector<std::string> keys;
      if (kind == "database") keys = {up + "_DATABASE_URL", up + "_HOST", up + "_PASSWORD", up + "_USER"};
      else if (kind == "cache") keys = {up + "_REDIS_URL"};
      else keys = {up + "_S3_ACCESS_KEY_ID", up + "_S3_BUCKET", up + "_S3_ENDPOINT", up + "_S3_SECRET_ACCESS_KEY"};
      save();
      return send(res, 201, {{"service", slug}, {"application", appSlug}, {"injectedKeys", keys},
                             {"sidecarService", kind == "database" ? slug + "-proxy" : ""}});
    }
    if (n == 5 && m == "DELETE" && seg[3] == "bindings") {
      auto it = std::find(s->applications.begin(), s->applications.end(), seg[4]);
      if (it == s->applications.end())
        return send(res, refuse(404, fmt::format("service {} is not bound to {}", base::quote(slug), base::quote(seg[4]))));
      s->applications.erase(it);
      save();
      return send(res, 200, {{"service", slug}, {"application", seg[4]}, {"unbound", true}});
    }
    return send(res, 404, {{"error", fmt::format("no route {} {}", m, req.path)}});
  }

  // Tokens.
  if (n >= 2 && seg[1] == "tokens") {
    if (scoped) return send(res, refuse(403, "a scoped token cannot manage tokens; use an unscoped one"));
    if (m == "GET" && n == 2) {
      json list = json::array();
      for (const auto& t : state.tokens) list.push_back(TokenJSON(t));
      return send(res, 200, {{"tokens", list}});
    }
    if (m == "POST" && n == 2) {
      auto j = body();
      if (!j) return send(res, refuse(400, "the request body is not a JSON object"));
      std::string label = sbody(*j, "label"), o = sbody(*j, "organization"), a = sbody(*j, "application");
      bool unscoped = j->contains("unscoped") && (*j)["unscoped"].is_boolean() && (*j)["unscoped"].get<bool>();
      if (label.empty()) return send(res, refuse(400, "a token needs a label"));
      if ((o.empty() && a.empty()) == !unscoped)
        return send(res, refuse(400, "token scope must be exactly one of: application, organization, or unscoped"));
      std::optional<int64_t> ttl;
      if (j->contains("ttl_days")) {
        if (!(*j)["ttl_days"].is_number_integer()) return send(res, refuse(400, "ttl_days must be a whole number of days"));
        ttl = (*j)["ttl_days"].get<int64_t>();
        if (*ttl <= 0 || *ttl > 3650) return send(res, refuse(400, "ttl_days must be between 1 and 3650"));
      }
      if (!a.empty()) {
        Application* app = nullptr;
        if (auto r = findApp(c, a, o, app)) return send(res, r);
        o = app->organization;
      } else if (!o.empty()) {
        Organization* org2 = nullptr;
        if (auto r = orgFor(c, o, org2)) return send(res, r);
      }
      const std::string text = "zvt_" + RandomHex(20);
      devplatform::Token t;
      t.id = state.nextId("tok");
      t.label = label;
      t.hash = Sha256Hex(text);
      t.preview = text.substr(text.size() - 4);
      if (!o.empty()) t.organization = o;
      if (!a.empty()) t.application = a;
      t.createdAt = NowText();
      if (ttl) t.expiresAt = TimeText(std::time(nullptr) + *ttl * 86400);
      state.tokens.push_back(t);
      save();
      json out = TokenJSON(t);
      out["token"] = text;
      return send(res, 201, out);
    }
    if (m == "DELETE" && n == 3) {
      for (auto& t : state.tokens) {
        if (t.id != seg[2]) continue;
        if (t.revokedAt) return send(res, refuse(409, fmt::format("token {} is already revoked", base::quote(t.id))));
        t.revokedAt = NowText();
        save();
        return send(res, 200, {{"revoked", t.id}});
      }
      return send(res, refuse(404, fmt::format("token {} not found", base::quote(seg[2]))));
    }
  }
  send(res, 404, {{"error", fmt::format("no route {} {}", m, req.path)}});
}

// ---- the bundle upload ----

void Server::Impl::upload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                          const std::vector<std::string>& seg) {
  Refusal refusal;
  std::string appOrg, appSlug;
  {
    std::lock_guard lock(mu);
    Caller c;
    refusal = authorize(req, c);
    Application* app = nullptr;
    if (!refusal) refusal = findApp(c, seg[1], req.get_param_value("org"), app);
    if (!refusal) refusal = creditGate(app->organization);
    if (!refusal) {
      appOrg = app->organization;
      appSlug = app->slug;
    }
  }
  // The body is read to its end in every case, so the connection stays in step.
  if (!req.is_multipart_form_data()) {
    reader([](const char*, size_t) { return true; });
    if (refusal) return send(res, refusal);
    return send(res, refuse(400, "the upload must be a multipart/form-data body"));
  }
  UploadChecker check;
  bool ok = reader(
      [&](const httplib::MultipartFormData& part) {
        if (!refusal) check.beginPart(UnquotePartName(part.name), part.filename);
        return true;
      },
      [&](const char* data, size_t len) {
        if (!refusal) check.data(data, len);
        return true;
      });
  if (refusal) return send(res, refusal);
  if (!ok) return send(res, refuse(400, "the upload is not a well-formed multipart/form-data body"));
  auto checked = check.finish();
  if (!checked.ok()) return send(res, refuse(400, checked.error().message()));
  CheckedUpload up = std::move(checked).value();

  std::lock_guard lock(mu);
  Application* app = appIn(appOrg, appSlug);
  if (!app) return send(res, refuse(404, fmt::format("application {} not found", base::quote(appSlug))));
  const std::string dep = up.deployment.empty() ? "main" : up.deployment;
  if (const Revision* cur = CurrentRevision(*app, dep); cur && cur->digest == up.digest && !up.force) {
    return send(res, refuse(409,
                            fmt::format("this upload matches revision #{} of {}/{}; nothing changed", cur->sequence,
                                        app->slug, dep),
                            {{"id", cur->id}, {"sequence", cur->sequence}, {"status", cur->status},
                             {"url", RevisionURL(base, *app, *cur)}}));
  }
  // A forced upload supersedes a revision of the same deployment still on its way.
  for (auto& r : app->revisions)
    if (up.force && r.deployment == dep && !r.plan.empty() && r.status != "deploying")
      finishNow(*app, r, "cancelled", "superseded by a forced re-upload");
  deployment(*app, dep);
  Revision r;
  r.id = state.nextId("rev");
  r.deployment = dep;
  r.sequence = app->nextSequence++;
  r.status = "pending";
  r.digest = up.digest;
  r.services = up.services;
  r.built = up.built;
  r.createdAt = NowText();
  Frame first;
  first.status = "pending";
  r.frames.push_back(first);
  app->revisions.push_back(std::move(r));
  Revision& rev = app->revisions.back();
  std::string fail = up.failAt.empty() ? failAt : up.failAt;
  plan(*app, rev, true, fail, endpointsFor(*app, dep, up.ports, rev.sequence));
  save();
  json answer = {{"id", rev.id}, {"sequence", rev.sequence}, {"status", rev.status},
                 {"digest", rev.digest}, {"url", RevisionURL(base, *app, rev)}};
  std::vector<std::string> warnings;
  if (up.partial) warnings.push_back("this revision carries only some services; the others keep running what they run now");
  if (const Organization* o = state.org(app->organization); o && o->balanceCents < 500)
    warnings.push_back(fmt::format("organization {} has {}.{:02} of credit left", o->slug, o->balanceCents / 100,
                                   o->balanceCents % 100));
  if (!warnings.empty()) answer["warning"] = fmt::format("{}", fmt::join(warnings, "; "));
  send(res, 201, answer);
}

// ---- streams ----

void Server::Impl::progress(const httplib::Request& req, httplib::Response& res, const std::string& org,
                            const std::string& app, const std::string& id) {
  struct Cursor {
    bool replayed = false;
    size_t next = 0;
    int written = 0;
    int dropAfter = -1;
    bool done = false;
  };
  auto cur = std::make_shared<Cursor>();
  if (auto f = faults.take(req.method, req.path, true)) cur->dropAfter = f->frames;
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider(
      "application/x-ndjson", [this, cur, org, app, id](size_t, httplib::DataSink& sink) {
        std::vector<std::string> lines;
        {
          std::unique_lock lock(mu);
          if (cur->done) {
            sink.done();
            return true;
          }
          auto find = [&]() -> std::pair<Application*, Revision*> {
            Application* a = appIn(org, app);
            if (!a) return {nullptr, nullptr};
            return {a, findRevision(*a, id)};
          };
          auto [a, r] = find();
          if (!a || !r || stopping) return false;
          if (!cur->replayed) {
            // Whoever joins learns the current status first, then what follows.
            cur->replayed = true;
            cur->next = r->frames.size();
            if (TerminalStatus(r->status)) {
              if (r->failure) {
                Frame f;
                f.failure = r->failure;
                lines.push_back(FrameJSON(f).dump());
              }
              if (r->status == "running" && !r->endpoints.empty()) {
                Frame f;
                f.endpoints = r->endpoints;
                lines.push_back(FrameJSON(f).dump());
              }
            }
            Frame st;
            st.status = r->status;
            lines.push_back(FrameJSON(st).dump());
            if (TerminalStatus(r->status) && r->plan.empty()) {
              Frame end;
              end.end = endSentence(*a, *r);
              lines.push_back(FrameJSON(end).dump());
              cur->done = true;
            }
          } else {
            const size_t seen = cur->next;
            bool woke = cv.wait_for(lock, opts.ping, [&] {
              auto [a2, r2] = find();
              return stopping || !r2 || r2->frames.size() > seen;
            });
            std::tie(a, r) = find();
            if (stopping || !r) return false;
            if (!woke) {
              lines.push_back(R"({"ping":true})");
            } else {
              for (; cur->next < r->frames.size(); ++cur->next) {
                const Frame& f = r->frames[cur->next];
                lines.push_back(FrameJSON(f).dump());
                if (!f.end.empty()) {
                  cur->done = true;
                  ++cur->next;
                  break;
                }
              }
            }
          }
        }
        for (const auto& l : lines) {
          if (cur->dropAfter >= 0 && cur->written >= cur->dropAfter) return false;  // injected drop
          std::string line = l + "\n";
          if (!sink.write(line.data(), line.size())) return false;
          ++cur->written;
        }
        if (cur->done) sink.done();
        return true;
      });
}

void Server::Impl::logs(const httplib::Request& req, httplib::Response& res, const std::string& org,
                        const std::string& app, const std::string& svc) {
  int tail = 0;
  if (req.has_param("tail")) {
    try {
      tail = std::stoi(req.get_param_value("tail"));
    } catch (const std::exception&) {
      tail = -1;
    }
    if (tail < 0) return send(res, refuse(400, "tail must be a whole number"));
  }
  {
    std::lock_guard lock(mu);
    Application* a = appIn(org, app);
    bool running = false;
    if (a)
      for (const auto& r : a->revisions)
        if (r.running && std::find(r.services.begin(), r.services.end(), svc) != r.services.end()) running = true;
    if (!running)
      return send(res, refuse(404, fmt::format("service {} is not running in application {}", base::quote(svc), base::quote(app))));
  }
  struct Cursor {
    bool started = false;
    int64_t line = 0;
    int written = 0;
    int dropAfter = -1;
    int tail = 0;
    bool done = false;
  };
  auto cur = std::make_shared<Cursor>();
  cur->tail = std::min(tail, 500);
  if (auto f = faults.take(req.method, req.path, true)) cur->dropAfter = f->frames;
  auto lineText = [svc](int64_t n) {
    static const char* const kPaths[] = {"/", "/health", "/api/items", "/login", "/static/app.js"};
    return fmt::format("{} {}[1]: GET {} 200 {}.{}ms", NowText(), svc, kPaths[n % 5], 1 + n % 7, n % 10);
  };
  res.set_chunked_content_provider(
      "application/x-ndjson", [this, cur, org, app, svc, lineText](size_t, httplib::DataSink& sink) {
        std::vector<std::string> lines;
        {
          std::unique_lock lock(mu);
          if (cur->done) {
            sink.done();
            return true;
          }
          auto stillRunning = [&] {
            Application* a = appIn(org, app);
            if (!a) return false;
            for (const auto& r : a->revisions)
              if (r.running && std::find(r.services.begin(), r.services.end(), svc) != r.services.end()) return true;
            return false;
          };
          if (!cur->started) {
            cur->started = true;
            for (int i = 0; i < cur->tail; ++i) lines.push_back(json{{"line", lineText(cur->line++)}}.dump());
          } else {
            // A new line every step; when steps are slower than pings, only pings.
            const bool lineEachStep = opts.step <= opts.ping;
            auto period = lineEachStep ? std::max(opts.step, std::chrono::milliseconds(1)) : opts.ping;
            cv.wait_for(lock, period, [&] { return stopping || !stillRunning(); });
            if (stopping) return false;
            if (!stillRunning()) {
              lines.push_back(json{{"end", fmt::format("The {} service stopped.", svc)}}.dump());
              cur->done = true;
            } else if (!lineEachStep) {
              lines.push_back(R"({"ping":true})");
            } else {
              lines.push_back(json{{"line", lineText(cur->line++)}}.dump());
            }
          }
        }
        for (const auto& l : lines) {
          if (cur->dropAfter >= 0 && cur->written >= cur->dropAfter) return false;
          std::string line = l + "\n";
          if (!sink.write(line.data(), line.size())) return false;
          ++cur->written;
        }
        if (cur->done) sink.done();
        return true;
      });
}

// ---- device authorization ----

std::string Server::Impl::decideDevice(const std::string& userCode, bool approve) {
  for (auto& d : devices) {
    if (d.userCode != userCode) continue;
    if (d.state != "pending") return fmt::format("code {} was already {}", userCode, d.state == "used" ? "used" : d.state);
    if (d.expires <= steadyNow()) return fmt::format("code {} has expired", userCode);
    if (!approve) {
      d.state = "denied";
      return {};
    }
    d.state = "approved";
    d.token = "zvt_" + RandomHex(20);
    d.label = "zv on " + (d.host.empty() ? std::string("a device") : d.host);
    devplatform::Token t;
    t.id = state.nextId("tok");
    t.label = d.label;
    t.hash = Sha256Hex(d.token);
    t.preview = d.token.substr(d.token.size() - 4);
    t.createdAt = NowText();
    state.tokens.push_back(t);
    save();
    return {};
  }
  return fmt::format("no login is waiting for code {}", userCode);
}

void Server::Impl::device(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& seg) {
  json j = json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return send(res, refuse(400, "the request body is not a JSON object"));
  std::lock_guard lock(mu);
  if (seg[2] == "device") {
    static const char kAlphabet[] = "BCDFGHJKLMNPQRSTVWXZ";
    std::string raw = RandomHex(8), code;
    for (size_t i = 0; i < 8; ++i) {
      if (i == 4) code += '-';
      code += kAlphabet[std::stoi(raw.substr(i * 2, 2), nullptr, 16) % 20];
    }
    DeviceLogin d;
    d.deviceCode = RandomHex(24);
    d.userCode = code;
    d.host = j.value("host", std::string());
    d.expires = steadyNow() + static_cast<SteadyMs>(opts.deviceExpiresIn) * 1000;
    devices.push_back(d);
    return send(res, 200, {{"device_code", d.deviceCode},
                           {"user_code", d.userCode},
                           {"verification_uri", base + "/device"},
                           {"verification_uri_complete", base + "/device?user_code=" + d.userCode},
                           {"expires_in", opts.deviceExpiresIn},
                           {"interval", opts.deviceInterval}});
  }
  std::string code = j.contains("device_code") && j["device_code"].is_string() ? j["device_code"].get<std::string>() : "";
  for (auto& d : devices) {
    if (d.deviceCode != code || code.empty()) continue;
    if (d.state == "used") return send(res, refuse(400, "this device code was already used"));
    if (d.state == "denied") return send(res, refuse(400, "the login was denied", {{"status", "denied"}}));
    if (d.state == "approved") {
      d.state = "used";
      std::string token = std::move(d.token);
      d.token.clear();
      return send(res, 200, {{"token", token}, {"label", d.label}});
    }
    if (d.expires <= steadyNow()) return send(res, refuse(400, "the device code has expired", {{"status", "expired"}}));
    return send(res, refuse(400, "waiting for the code to be approved", {{"status", "pending"}}));
  }
  send(res, refuse(400, "unknown device code"));
}

// ---- admin, install manifests, pages ----

void Server::Impl::admin(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& seg) {
  const std::string what = seg.size() >= 2 ? seg[1] : "";
  json j = json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return send(res, refuse(400, "the request body is not a JSON object"));
  if (what == "faults") {
    if (req.method == "GET") return send(res, 200, {{"faults", faults.list()}});
    if (req.method == "DELETE") {
      faults.clear();
      return send(res, 200, {{"faults", json::array()}});
    }
    if (req.method == "POST") {
      auto f = FaultFromJSON(j);
      if (!f.ok()) return send(res, refuse(400, f.error().message()));
      faults.add(*f);
      return send(res, 201, {{"faults", faults.list()}});
    }
  }
  if (what == "device" && req.method == "POST") {
    std::lock_guard lock(mu);
    std::string err = decideDevice(j.value("user_code", std::string()), j.value("approve", true));
    if (!err.empty()) return send(res, refuse(404, err));
    return send(res, 200, json::object());
  }
  if (what == "outcome" && req.method == "POST") {
    std::string fail = j.value("fail", std::string());
    if (fail != "" && fail != "build" && fail != "rollout")
      return send(res, refuse(400, "fail must be \"\", \"build\" or \"rollout\""));
    std::lock_guard lock(mu);
    failAt = fail;
    return send(res, 200, {{"fail", fail}});
  }
  if (what == "credit" && req.method == "POST") {
    std::lock_guard lock(mu);
    Organization* o = state.org(j.value("organization", std::string()));
    if (!o) return send(res, refuse(404, "unknown organization"));
    if (j.contains("balanceCents") && j["balanceCents"].is_number_integer()) o->balanceCents = j["balanceCents"].get<int64_t>();
    if (j.contains("allowsNegativeBalance") && j["allowsNegativeBalance"].is_boolean())
      o->allowsNegativeBalance = j["allowsNegativeBalance"].get<bool>();
    save();
    return send(res, 200, CreditJSON(*o, 24));
  }
  send(res, refuse(404, "unknown admin route"));
}

void Server::Impl::install(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& seg) {
  if (req.method != "GET") return send(res, refuse(405, "method not allowed"));
  if (seg.size() == 2 && seg[1].size() > 5 && seg[1].substr(seg[1].size() - 5) == ".json") {
    const std::string channel = seg[1].substr(0, seg[1].size() - 5);
    json artifacts = json::array();
    std::string version;
    for (const auto& r : releases) {
      if (r.release.channel != channel) continue;
      version = r.release.version;
      artifacts.push_back({{"os", r.release.os},
                           {"arch", r.release.arch},
                           {"file", r.file},
                           {"sha256", r.sha256},
                           {"size", r.size},
                           {"url", base + "/install/files/" + channel + "/" + r.file}});
    }
    if (artifacts.empty()) return send(res, refuse(404, fmt::format("no release is published on the {} channel", channel)));
    return send(res, 200, {{"channel", channel}, {"version", version}, {"artifacts", artifacts}});
  }
  if (seg.size() == 4 && seg[1] == "files") {
    for (const auto& r : releases) {
      if (r.release.channel != seg[2] || r.file != seg[3]) continue;
      auto in = std::make_shared<std::ifstream>(r.release.path, std::ios::binary);
      if (!*in) return send(res, refuse(500, "the release file cannot be read"));
      res.set_content_provider(static_cast<size_t>(r.size), "application/octet-stream",
                               [in](size_t offset, size_t length, httplib::DataSink& sink) {
                                 char buf[65536];
                                 in->seekg(static_cast<std::streamoff>(offset));
                                 size_t want = std::min(length, sizeof buf);
                                 in->read(buf, static_cast<std::streamsize>(want));
                                 std::streamsize got = in->gcount();
                                 if (got <= 0) return false;
                                 return sink.write(buf, static_cast<size_t>(got));
                               });
      return;
    }
  }
  send(res, refuse(404, "no such release file"));
}

void Server::Impl::pages(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& seg) {
  auto page = [&](const std::string& title, const std::string& bodyHtml) {
    res.status = 200;
    res.set_content("<!doctype html><html><head><meta charset=\"utf-8\"><title>" + htmlEscape(title) +
                        "</title></head><body><h1>" + htmlEscape(title) + "</h1>" + bodyHtml + "</body></html>\n",
                    "text/html; charset=utf-8");
  };
  if (seg[0] == "device") {
    // The approval page a person opens from `zv login --device`.
    std::string code = req.get_param_value("user_code");
    if (req.method == "POST") {
      std::string action = req.get_param_value("action");
      std::string err;
      {
        std::lock_guard lock(mu);
        err = decideDevice(code, action != "deny");
      }
      if (!err.empty()) return page("Device login", "<p>" + htmlEscape(err) + "</p>");
      return page("Device login", action == "deny" ? "<p>The login was denied.</p>"
                                                   : "<p>Approved. You can go back to the terminal.</p>");
    }
    return page("Device login",
                "<form method=\"post\" action=\"/device\"><label>Code <input name=\"user_code\" value=\"" +
                    htmlEscape(code) +
                    "\"></label> <button name=\"action\" value=\"approve\">Approve</button> "
                    "<button name=\"action\" value=\"deny\">Deny</button></form>");
  }
  std::string rest;
  for (size_t i = 1; i < seg.size(); ++i) rest += (i > 1 ? "/" : "") + seg[i];
  if (seg[0] == "apps") return page("Application " + rest, "<p>This page stands in for the platform's page.</p>");
  if (seg[0] == "failures") return page("Failure " + rest, "<p>What went wrong, in full, would be shown here.</p>");
  if (seg[0] == "billing") return page("Billing for " + rest, "<p>Top up credit here.</p>");
  send(res, refuse(404, "no such page"));
}

httplib::Server::HandlerResponse Server::Impl::preRoute(const httplib::Request& req, httplib::Response& res) {
  using HR = httplib::Server::HandlerResponse;
  if (req.path.rfind("/_admin", 0) == 0) return HR::Unhandled;
  const bool api = req.path.rfind("/cli", 0) == 0 || req.path.rfind("/applications/", 0) == 0;
  if (api) res.set_header("X-Zv-Contract-Version", opts.contractVersion);
  auto f = faults.take(req.method, req.path, false);
  if (!f) return HR::Unhandled;
  res.set_header("Connection", "close");
  if (f->kind == "delay") {
    wait(std::chrono::milliseconds(f->delayMs));
    return HR::Unhandled;
  }
  if (f->kind == "unavailable") {
    if (f->retryAfter > 0) res.set_header("Retry-After", std::to_string(f->retryAfter));
    send(res, 503, {{"error", "the platform is busy right now"}});
  } else if (f->kind == "old") {
    // An older platform knows nothing of the route and says so in plain text.
    res.headers.erase("X-Zv-Contract-Version");
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
  } else if (f->kind == "close") {
    shutdownConnection(req);
    res.status = 500;
  } else if (f->kind == "malformed") {
    res.status = 200;
    res.set_content("{\"id\": \"rev_, \"status\": <html>", "application/json");
  } else if (f->kind == "oversized") {
    res.status = 200;
    res.set_content("{\"padding\":\"" + std::string((2 << 20), 'x') + "\"}", "application/json");
  }
  return HR::Handled;
}

void Server::Impl::route(const httplib::Request& req, httplib::Response& res) {
  const auto seg = segments(req.target);
  if (seg.empty()) {
    res.status = 200;
    res.set_content("zv dev platform\n", "text/plain");
    return;
  }
  if (seg[0] == "cli") return routeCli(req, res, seg);
  if (seg[0] == "_admin") return admin(req, res, seg);
  if (seg[0] == "install") return install(req, res, seg);
  if (seg[0] == "device" || seg[0] == "apps" || seg[0] == "failures" || seg[0] == "billing") return pages(req, res, seg);
  send(res, 404, {{"error", fmt::format("no route {} {}", req.method, req.path)}});
}

// ---- Server ----

base::Result<Release> ParseRelease(const std::string& spec) {
  // CHANNEL:VERSION:OS/ARCH:PATH; the path may itself hold colons.
  size_t a = spec.find(':');
  size_t b = a == std::string::npos ? a : spec.find(':', a + 1);
  size_t c = b == std::string::npos ? b : spec.find(':', b + 1);
  if (c == std::string::npos) return base::errorf("release {}: expected CHANNEL:VERSION:OS/ARCH:PATH", base::quote(spec));
  Release r;
  r.channel = spec.substr(0, a);
  r.version = spec.substr(a + 1, b - a - 1);
  std::string platform = spec.substr(b + 1, c - b - 1);
  r.path = spec.substr(c + 1);
  size_t slash = platform.find('/');
  if (slash == std::string::npos || r.channel.empty() || r.version.empty() || r.path.empty())
    return base::errorf("release {}: expected CHANNEL:VERSION:OS/ARCH:PATH", base::quote(spec));
  r.os = platform.substr(0, slash);
  r.arch = platform.substr(slash + 1);
  return r;
}

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() { Stop(); }

base::Result<std::string> Server::Start() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.started) return base::newError("the dev platform is already started");
  }
  // Releases: hash each file once, at start.
  std::vector<ReleaseFile> releases;
  for (const auto& r : s.opts.releases) {
    std::ifstream in(r.path, std::ios::binary);
    if (!in) return base::errorf("release {}: cannot read the file", base::quote(r.path));
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ReleaseFile f;
    f.release = r;
    f.file = r.path.substr(r.path.find_last_of('/') + 1);
    f.sha256 = Sha256Hex(data);
    f.size = static_cast<int64_t>(data.size());
    releases.push_back(f);
  }
  std::string token = s.opts.seedToken.empty() ? "zvt_" + RandomHex(20) : s.opts.seedToken;
  State st;
  if (!s.opts.statePath.empty()) {
    auto loaded = LoadState(s.opts.statePath);
    if (!loaded.ok()) return loaded.error();
    if (*loaded) {
      st = std::move(**loaded);
      // The seeded token's text is not saved; it is set anew at each start.
      bool found = false;
      for (auto& t : st.tokens) {
        if (t.id != "tok_seed") continue;
        found = true;
        t.hash = Sha256Hex(token);
        t.preview = token.substr(token.size() >= 4 ? token.size() - 4 : 0);
        t.revokedAt.reset();
      }
      if (!found) {
        devplatform::Token t;
        t.id = "tok_seed";
        t.label = "devplatform";
        t.hash = Sha256Hex(token);
        t.preview = token.substr(token.size() >= 4 ? token.size() - 4 : 0);
        t.createdAt = NowText();
        st.tokens.push_back(t);
      }
    } else {
      st = Seed(token);
    }
  } else {
    st = Seed(token);
  }

  s.http.new_task_queue = [] { return new httplib::ThreadPool(kStreamThreads); };
  s.http.set_keep_alive_timeout(5);
  s.http.set_read_timeout(30);
  s.http.set_write_timeout(30);
  s.http.set_pre_routing_handler([&s](const httplib::Request& q, httplib::Response& r) { return s.preRoute(q, r); });
  s.http.set_exception_handler([&s](const httplib::Request&, httplib::Response& r, std::exception_ptr ep) {
    std::string what = "internal error";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    s.send(r, 500, {{"error", "the dev platform failed: " + what}});
  });
  auto handler = [&s](const httplib::Request& q, httplib::Response& r) { s.route(q, r); };
  s.http.Post(R"(/applications/[^/]+/bundle)",
              [&s](const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& reader) {
                s.upload(q, r, reader, segments(q.target));
              });
  s.http.Get(".*", handler);
  s.http.Post(".*", handler);
  s.http.Patch(".*", handler);
  s.http.Delete(".*", handler);
  s.http.Put(".*", handler);

  // Without it, a kept-alive connection waits out the peer's delayed ACK on
  // every answer whose header and body go out in separate writes.
  s.http.set_tcp_nodelay(true);
  int port = s.opts.port;
  if (port == 0) {
    port = s.http.bind_to_any_port(s.opts.host);
    if (port < 0) return base::errorf("listen on {}: cannot bind", s.opts.host);
  } else if (!s.http.bind_to_port(s.opts.host, port)) {
    return base::errorf("listen on {}:{}: cannot bind", s.opts.host, port);
  }
  const std::string hostText = s.opts.host.find(':') != std::string::npos ? "[" + s.opts.host + "]" : s.opts.host;
  {
    std::lock_guard lock(s.mu);
    s.state = std::move(st);
    s.seedToken = token;
    s.releases = std::move(releases);
    s.base = fmt::format("http://{}:{}", hostText, port);
    s.started = true;
    for (const auto& f : s.opts.faults) s.faults.add(f);
    s.save();
  }
  s.listener = std::thread([&s] { s.http.listen_after_bind(); });
  // httplib's stop() is lost when it comes before the accept loop runs.
  for (int i = 0; i < 5000 && !s.http.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  s.simulator = std::thread([&s] { s.simulate(); });
  return s.base;
}

void Server::Stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (!s.started || s.stopping) return;
    s.stopping = true;
  }
  s.cv.notify_all();
  s.http.stop();
  if (s.listener.joinable()) s.listener.join();
  if (s.simulator.joinable()) s.simulator.join();
  std::lock_guard lock(s.mu);
  s.save();
}

std::string Server::URL() const {
  std::lock_guard lock(impl_->mu);
  return impl_->base;
}

std::string Server::Token() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seedToken;
}

void Server::AddFault(Fault fault) { impl_->faults.add(std::move(fault)); }
void Server::ClearFaults() { impl_->faults.clear(); }

base::Status Server::DecideDevice(const std::string& userCode, bool approve) {
  std::lock_guard lock(impl_->mu);
  std::string err = impl_->decideDevice(userCode, approve);
  if (!err.empty()) return base::newError(err);
  return {};
}

void Server::SetOutcome(const std::string& failAt) {
  std::lock_guard lock(impl_->mu);
  impl_->failAt = failAt;
}

base::Status Server::SetBalance(const std::string& org, long long cents) {
  std::lock_guard lock(impl_->mu);
  Organization* o = impl_->state.org(org);
  if (!o) return base::errorf("organization {} not found", base::quote(org));
  o->balanceCents = cents;
  impl_->save();
  return {};
}

}  // namespace devplatform
