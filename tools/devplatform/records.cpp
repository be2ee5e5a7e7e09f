#include "tools/devplatform/records.h"

namespace devplatform {

using nlohmann::json;

namespace {
template <class T>
json opt(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}
}  // namespace

bool TerminalStatus(const std::string& s) {
  return s == "failed" || s == "running" || s == "cancelled" || s == "rolled_back";
}

json FailureJSON(const std::optional<Failure>& f) {
  if (!f) return nullptr;
  return {{"reference", f->reference}, {"url", f->url}};
}

json EndpointJSON(const Endpoint& e) {
  json j = {{"service", e.service},       {"protocol", e.protocol},  {"targetPort", e.targetPort},
            {"assigned", e.assigned},     {"edgeRouted", e.edgeRouted}};
  if (e.host) j["host"] = *e.host;
  if (e.port) j["port"] = *e.port;
  if (e.url) j["url"] = *e.url;
  if (e.hostUnknownReason) j["hostUnknownReason"] = *e.hostUnknownReason;
  return j;
}

json FrameJSON(const Frame& f) {
  json j = json::object();
  if (!f.status.empty()) j["status"] = f.status;
  if (!f.service.empty()) j["service"] = f.service;
  if (!f.line.empty()) j["line"] = f.line;
  if (f.failure) j["failure"] = FailureJSON(f.failure);
  if (!f.endpoints.empty()) {
    j["endpoints"] = json::array();
    for (const auto& e : f.endpoints) j["endpoints"].push_back(EndpointJSON(e));
  }
  if (!f.end.empty()) j["end"] = f.end;
  return j;
}

json OrganizationJSON(const Organization& o) {
  return {{"slug", o.slug}, {"name", o.name}, {"role", o.role}, {"canCreateApplications", o.canCreateApplications}};
}

std::string AppURL(const std::string& base, const Application& app) {
  return base + "/apps/" + app.organization + "/" + app.slug;
}

std::string RevisionURL(const std::string& base, const Application& app, const Revision& r) {
  return AppURL(base, app) + "/revisions/" + std::to_string(r.sequence);
}

json RevisionJSON(const std::string& base, const Application& app, const Revision& r) {
  json j = {{"id", r.id},         {"name", r.deployment},  {"sequence", r.sequence},
            {"status", r.status}, {"statusReason", r.statusReason}, {"running", r.running},
            {"url", RevisionURL(base, app, r)}};
  if (r.failure) j["failure"] = FailureJSON(r.failure);
  return j;
}

const Revision* LatestRevision(const Application& app, const std::string& deployment) {
  const Revision* out = nullptr;
  for (const auto& r : app.revisions)
    if (r.deployment == deployment && (!out || r.sequence > out->sequence)) out = &r;
  return out;
}

const Revision* CurrentRevision(const Application& app, const std::string& deployment) {
  const Revision* out = nullptr;
  for (const auto& r : app.revisions)
    if (r.deployment == deployment && r.status != "cancelled" && (!out || r.sequence > out->sequence)) out = &r;
  return out;
}

json ApplicationJSON(const std::string& base, const Application& app, bool withDeployments) {
  json j = {{"slug", app.slug},
            {"name", app.name},
            {"organization", app.organization},
            {"isolationLevel", app.isolationLevel},
            {"currentSequence", opt(app.currentSequence)},
            {"url", AppURL(base, app)},
            {"deployments", json::array()},
            {"protection", {{"mode", app.protection.mode}, {"hasCredential", app.protection.hasCredential}}}};
  if (!withDeployments) return j;
  for (const auto& d : app.deployments) {
    const Revision* r = LatestRevision(app, d.name);
    bool running = false, activatable = false;
    for (const auto& rv : app.revisions) {
      if (rv.deployment != d.name) continue;
      running = running || rv.running;
      activatable = activatable || rv.status == "built";
    }
    json dj = {{"id", r ? r->id : ""},
               {"name", d.name},
               {"status", r ? r->status : ""},
               {"sequence", r ? r->sequence : 0},
               {"statusReason", r ? r->statusReason : ""},
               {"running", running},
               {"activatable", activatable && !running}};
    if (r && r->failure) dj["failure"] = FailureJSON(r->failure);
    j["deployments"].push_back(dj);
  }
  return j;
}

json ServiceJSON(const Service& s) {
  json j = {{"slug", s.slug},   {"organization", s.organization}, {"engine", s.engine},
            {"state", s.state}, {"applications", s.applications}, {"usageBytes", opt(s.usageBytes)},
            {"retiredAt", opt(s.retiredAt)}, {"restorableUntil", opt(s.restorableUntil)}};
  if (!s.failureReason.empty()) j["failureReason"] = s.failureReason;
  if (!s.warning.empty()) j["warning"] = s.warning;
  return j;
}

json EngineJSON(const Engine& e) {
  return {{"engine", e.name},     {"kind", e.kind},             {"version", e.version},
          {"status", e.status},   {"deprecated", e.deprecated}, {"default", e.isDefault}};
}

json TokenJSON(const Token& t) {
  return {{"id", t.id},
          {"label", t.label},
          {"preview", t.preview},
          {"organization", opt(t.organization)},
          {"application", opt(t.application)},
          {"createdAt", t.createdAt},
          {"lastUsedAt", opt(t.lastUsedAt)},
          {"expiresAt", opt(t.expiresAt)},
          {"revokedAt", opt(t.revokedAt)}};
}

json CreditJSON(const Organization& o, int hours) {
  json debits = json::array();
  size_t n = o.debits.size();
  size_t from = hours > 0 && static_cast<size_t>(hours) < n ? n - static_cast<size_t>(hours) : 0;
  for (size_t i = from; i < n; ++i) debits.push_back({{"hour", o.debits[i].hour}, {"amountCents", o.debits[i].amountCents}});
  std::string warning;
  if (o.balanceCents <= 0 && !o.allowsNegativeBalance)
    warning = "credit is spent: new deploys are refused until you top up";
  else if (o.balanceCents < 500)
    warning = "credit is low";
  return {{"organization", o.slug},
          {"balanceCents", o.balanceCents},
          {"allowsNegativeBalance", o.allowsNegativeBalance},
          {"warning", warning},
          {"debits", debits}};
}

json LimitsJSON(const Organization& o) {
  const Limits& l = o.limits;
  json ceilings = json::object();
  if (l.ceilContainers) ceilings["containers"] = *l.ceilContainers;
  if (l.ceilMemoryBytes) ceilings["memoryBytes"] = *l.ceilMemoryBytes;
  if (l.ceilCpuNanos) ceilings["cpuNanos"] = *l.ceilCpuNanos;
  return {{"organization", o.slug},
          {"tier", l.tier},
          {"tierLabel", l.tierLabel},
          {"tierDescription", l.tierDescription},
          {"ceilings", ceilings},
          {"usage", {{"containers", l.useContainers}, {"memoryBytes", l.useMemoryBytes}, {"cpuNanos", l.useCpuNanos}}},
          {"capabilities",
           {{"ownSwarm", l.ownSwarm}, {"registryAccess", l.registryAccess}, {"unscrutinizedImages", l.unscrutinizedImages}}},
          {"supportUrl", l.supportUrl}};
}

}  // namespace devplatform
