#include "cli/json.h"

#include <algorithm>
#include <chrono>

namespace zv::cli {
namespace {

using json = nlohmann::ordered_json;

template <class T>
json orNull(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

json orNull(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

// Platform text is not always UTF-8; a bad byte becomes U+FFFD instead of failing the document.
std::string dump(const json& doc) { return doc.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

void addJsonFlag(Command& cmd, Settings& settings) {
  cmd.Flags().Bool(&settings.json->on, "json", "", false,
                   "print the result as one JSON document on standard output, and ask nothing");
}

bool jsonMode(const Settings& settings) { return settings.json && settings.json->on; }

base::Status writeDocument(const Command& cmd, const Settings& settings, const json& doc) {
  JsonReport& r = *settings.json;
  r.written = true;
  base::Writer& out = r.out ? *r.out : *cmd.IO().out;
  return out.write(dump(doc) + "\n");
}

std::string errorDocument(std::string_view message, int status) {
  return dump(json{{"error", {{"message", plainText(message)}, {"status", status}}}}) + "\n";
}

std::string plainText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\033' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    if (text[i + 1] == '[') {
      // CSI: parameters up to a final byte in @..~.
      size_t j = i + 2;
      while (j < text.size() && (text[j] < '@' || text[j] > '~')) ++j;
      i = j;
    } else if (text[i + 1] == ']') {
      // OSC (a hyperlink): up to BEL or ESC backslash.
      size_t j = i + 2;
      while (j < text.size() && text[j] != '\a' &&
             !(text[j] == '\033' && j + 1 < text.size() && text[j + 1] == '\\'))
        ++j;
      i = j < text.size() && text[j] == '\033' ? j + 1 : j;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool askedForJson(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--") return false;
    if (a == "--json" || a.starts_with("--json=")) return true;
  }
  return false;
}

json toJson(const zvclient::client::Organization& o) {
  return {{"slug", o.Slug}, {"name", o.Name}, {"role", o.Role}, {"canCreateApplications", o.CanCreate}};
}

json toJson(const zvclient::client::Deployment& d) {
  json failure = nullptr;
  if (d.Failure) failure = {{"reference", d.Failure->Reference}, {"url", d.Failure->URL}};
  return {{"id", d.ID},
          {"name", d.Name},
          {"status", d.Status.str()},
          {"sequence", d.Sequence},
          {"statusReason", d.StatusReason},
          {"running", d.Running},
          {"activatable", d.Activatable},
          {"failure", failure}};
}

json toJson(const zvclient::client::Application& a) {
  json deployments = json::array();
  for (const auto& d : a.Deployments) deployments.push_back(toJson(d));
  return {{"slug", a.Slug},
          {"name", a.Name},
          {"organization", a.Organization},
          {"isolationLevel", a.IsolationLevel},
          {"currentSequence", orNull(a.CurrentSeq)},
          {"url", orNull(a.URL)},
          {"protection", {{"mode", a.Protection.Mode}, {"hasCredential", a.Protection.HasCredential}}},
          {"deployments", deployments}};
}

json toJson(const zvclient::client::Credit& c) {
  json debits = json::array();
  for (const auto& d : c.Debits) debits.push_back({{"hour", d.Hour}, {"amountCents", d.AmountCents}});
  json runway = nullptr;
  if (auto r = c.Runway()) runway = std::chrono::duration_cast<std::chrono::seconds>(*r).count();
  return {{"organization", c.Organization},
          {"balanceCents", c.BalanceCents},
          {"allowsNegativeBalance", c.AllowsNegativeBalance},
          {"warning", orNull(c.Warning)},
          {"debits", debits},
          {"burnCentsPerHour", c.BurnCentsPerHour()},
          {"runwaySeconds", runway}};
}

json toJson(const zvclient::client::Limits& l) {
  return {{"organization", l.Organization},
          {"tier", l.Tier},
          {"tierLabel", l.TierLabel},
          {"tierDescription", l.TierDescription},
          {"ceilings",
           {{"containers", orNull(l.Ceilings.Containers)},
            {"memoryBytes", orNull(l.Ceilings.MemoryBytes)},
            {"cpuNanos", orNull(l.Ceilings.CPUNanos)}}},
          {"usage",
           {{"containers", l.Usage.Containers},
            {"memoryBytes", l.Usage.MemoryBytes},
            {"cpuNanos", l.Usage.CPUNanos}}},
          {"capabilities",
           {{"ownSwarm", l.Capabilities.OwnSwarm},
            {"registryAccess", l.Capabilities.RegistryAccess},
            {"unscrutinizedImages", l.Capabilities.UnscrutinizedImages}}},
          {"supportUrl", orNull(l.SupportURL)}};
}

json toJson(const zvclient::client::Service& s) {
  return {{"slug", s.Slug},
          {"organization", s.Organization},
          {"engine", s.Engine},
          {"state", s.State},
          {"applications", s.Applications},
          {"usageBytes", orNull(s.UsageBytes)},
          {"failureReason", orNull(s.FailureReason)},
          {"warning", orNull(s.Warning)},
          {"retiredAt", orNull(s.RetiredAt)},
          {"restorableUntil", orNull(s.RestorableUntil)}};
}

json toJson(const zvclient::client::Engine& e) {
  return {{"engine", e.Name},           {"kind", e.Kind},      {"version", e.Version}, {"status", e.Status},
          {"deprecated", e.Deprecated}, {"default", e.Default}};
}

json toJson(const zvclient::client::Token& t) {
  return {{"id", t.ID},
          {"label", t.Label},
          {"preview", t.Preview},
          {"organization", orNull(t.Organization)},
          {"application", orNull(t.Application)},
          {"createdAt", t.CreatedAt},
          {"lastUsedAt", orNull(t.LastUsedAt)},
          {"expiresAt", orNull(t.ExpiresAt)},
          {"revokedAt", orNull(t.RevokedAt)}};
}

json toJson(const zvclient::client::MintedToken& t) {
  json doc = toJson(static_cast<const zvclient::client::Token&>(t));
  doc["secret"] = t.Secret;
  return doc;
}

json toJson(const zvclient::client::Endpoint& e) {
  return {{"service", e.Service},
          {"protocol", e.Protocol},
          {"host", orNull(e.Host)},
          {"port", orNull(e.Port)},
          {"targetPort", e.TargetPort},
          {"assigned", e.Assigned},
          {"edgeRouted", e.EdgeRouted},
          {"url", orNull(e.URL)},
          {"hostUnknownReason", orNull(e.HostUnknownReason)}};
}

json versionDocument(const BuildStamp& stamp) {
  return {{"version", stamp.Version}, {"commit", stamp.Commit}, {"builtAt", stamp.BuildTime}};
}

json whoamiDocument(const zvclient::client::Identity& id, const std::string& source,
                    const std::string& endpoint) {
  return {{"username", id.Username},
          {"email", id.Email},
          {"displayName", orNull(id.DisplayName)},
          {"tokenLabel", orNull(id.TokenLabel)},
          {"tokenSource", source},
          {"endpoint", endpoint}};
}

json outcomeDocument(const std::string& deployment, const deploy::Outcome& o) {
  json endpoints = json::array();
  for (const auto& e : o.endpoints) endpoints.push_back(toJson(e));
  return {{"application", o.app},
          {"deployment", deployment},
          {"revision", {{"id", o.revision.ID}, {"sequence", o.revision.Sequence}}},
          {"status", o.status},
          {"url", orNull(o.revision.URL)},
          {"endpoints", endpoints},
          {"detached", o.detached}};
}

}  // namespace zv::cli
