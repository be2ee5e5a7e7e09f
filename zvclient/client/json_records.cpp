#include <limits>

#include "zvclient/client/json_internal.h"

#include "base/text.h"

namespace zvclient::client::detail {

namespace {
const char* kindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "null";
  }
}

// Records are objects; anything else is a mismatch.
bool object(const Json& v, DecodeState& st, std::string_view where) {
  if (v.is_object()) return true;
  st.mismatch(v, where, "object");
  return false;
}
}  // namespace

void DecodeState::mismatch(const Json& v, std::string_view where, std::string_view want) {
  if (!first.empty()) return;
  if (where.empty())
    first = std::string("json: cannot unmarshal ") + kindOf(v) + " into a value of type " + std::string(want);
  else
    first = std::string("json: cannot unmarshal ") + kindOf(v) + " into member \"" + std::string(where) +
            "\" of type " + std::string(want);
}

void read(const Json& v, std::string& out, DecodeState& st, std::string_view where) {
  if (v.is_string())
    out = v.get_ref<const std::string&>();
  else
    st.mismatch(v, where, "string");
}

void read(const Json& v, int64_t& out, DecodeState& st, std::string_view where) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
  } else if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      st.mismatch(v, where, "int64");
    else
      out = static_cast<int64_t>(u);
  } else {
    st.mismatch(v, where, "int64");
  }
}

void read(const Json& v, bool& out, DecodeState& st, std::string_view where) {
  if (v.is_boolean())
    out = v.get<bool>();
  else
    st.mismatch(v, where, "bool");
}

void read(const Json& v, DeploymentStatus& out, DecodeState& st, std::string_view where) {
  read(v, out.value, st, where);
}

void read(const Json& v, Failure& out, DecodeState& st, std::string_view where) {
  if (!object(v, st, where)) return;
  Members(v, st)("reference", out.Reference)("url", out.URL);
}

void read(const Json& v, Identity& out, DecodeState& st, std::string_view where) {
  if (!object(v, st, where)) return;
  Members(v, st)("username", out.Username)("email", out.Email)("displayName", out.DisplayName)("tokenLabel",
                                                                                               out.TokenLabel);
}

void read(const Json& v, Organization& out, DecodeState& st, std::string_view where) {
  if (!object(v, st, where)) return;
  Members(v, st)("slug", out.Slug)("name", out.Name)("role", out.Role)("canCreateApplications", out.CanCreate);
}

void read(const Json& v, Protection& out, DecodeState& st, std::string_view where) {
  if (!object(v, st, where)) return;
  Members(v, st)("mode", out.Mode)("hasCredential", out.HasCredential);
}

void read(const Json& v, Deployment& out, DecodeState& st, std::string_view where) {
  if (!object(v, st, where)) return;
  Members(v, st)("id", out.ID)("name", out.Name)("status", out.Status)("sequence", out.Sequence)(
      "statusReason", out.StatusReason)("running", out.Running)("activatable", out.Activatable)("failure",
                                                                                              out.Failure);
}

void read(const Json& v, Application& out, DecodeState& st, std::string_view where) {
  if (!object(v, st, where)) return;
  Members(v, st)("slug", out.Slug)("name", out.Name)("organization", out.Organization)(
      "isolationLevel", out.IsolationLevel)("currentSequence", out.CurrentSeq)("url", out.URL)(
      "deployments", out.Deployments)("protection", out.Protection);
}

void read(const Json& v, Revision& out, DecodeState& st, std::string_view where) {
  if (!object(v, st, where)) return;
  Members(v, st)("id", out.ID)("name", out.Name)("sequence", out.Sequence)("status", out.Status)(
      "statusReason", out.StatusReason)("running", out.Running)("url", out.URL)("failure", out.Failure);
}

void read(const Json& v, Cancellation& out, DecodeState& st, std::string_view where) {
  if (!object(v, st, where)) return;
  Members(v, st)("id", out.ID)("sequence", out.Sequence)("status", out.Status)("statusReason", out.StatusReason);
}

void read(const Json& v, Detachment& out, DecodeState& st, std::string_view where) {
  if (!object(v, st, where)) return;
  Members(v, st)("id", out.ID)("sequence", out.Sequence)("detached", out.Detached);
}

void read(const Json& v, Activation& out, DecodeState& st, std::string_view where) {
  if (!object(v, st, where)) return;
  Members(v, st)("name", out.Name)("id", out.ID)("sequence", out.Sequence)("status", out.Status);
}

void read(const Json& v, TeardownRevision& out, DecodeState& st, std::string_view where) {
  if (!object(v, st, where)) return;
  Members(v, st)("id", out.ID)("sequence", out.Sequence);
}

void read(const Json& v, Teardown& out, DecodeState& st, std::string_view where) {
  if (!object(v, st, where)) return;
  Members(v, st)("name", out.Name)("revisions", out.Revisions);
}

void read(const Json& v, Debit& out, DecodeState& st, std::string_view where) {
  if (!object(v, st, where)) return;
  Members(v, st)("hour", out.Hour)("amountCents", out.AmountCents);
}

void read(const Json& v, Credit& out, DecodeState& st, std::string_view where) {
  if (!object(v, st, where)) return;
  Members(v, st)("organization", out.Organization)("balanceCents", out.BalanceCents)(
      "allowsNegativeBalance", out.AllowsNegativeBalance)("warning", out.Warning)("debits", out.Debits);
}

void read(const Json& v, LimitCeilings& out, DecodeState& st, std::string_view where) {
  if (!object(v, st, where)) return;
  Members(v, st)("containers", out.Containers)("memoryBytes", out.MemoryBytes)("cpuNanos", out.CPUNanos);
}

void read(const Json& v, LimitUsage& out, DecodeState& st, std::string_view where) {
  if (!object(v, st, where)) return;
  Members(v, st)("containers", out.Containers)("memoryBytes", out.MemoryBytes)("cpuNanos", out.CPUNanos);
}

void read(const Json& v, LimitCapabilities& out, DecodeState& st, std::string_view where) {
  if (!object(v, st, where)) return;
  Members(v, st)("ownSwarm", out.OwnSwarm)("registryAccess", out.RegistryAccess)("unscrutinizedImages",
                                                                                 out.UnscrutinizedImages);
}

void read(const Json& v, Limits& out, DecodeState& st, std::string_view where) {
  if (!object(v, st, where)) return;
  Members(v, st)("organization", out.Organization)("tier", out.Tier)("tierLabel", out.TierLabel)(
      "tierDescription", out.TierDescription)("ceilings", out.Ceilings)("usage", out.Usage)(
      "capabilities", out.Capabilities)("supportUrl", out.SupportURL);
}

void read(const Json& v, Service& out, DecodeState& st, std::string_view where) {
  if (!object(v, st, where)) return;
  Members(v, st)("slug", out.Slug)("organization", out.Organization)("engine", out.Engine)("state", out.State)(
      "applications", out.Applications)("usageBytes", out.UsageBytes)("failureReason", out.FailureReason)(
      "warning", out.Warning)("retiredAt", out.RetiredAt)("restorableUntil", out.RestorableUntil);
}

void read(const Json& v, Engine& out, DecodeState& st, std::string_view where) {
  if (!object(v, st, where)) return;
  Members(v, st)("engine", out.Name)("kind", out.Kind)("version", out.Version)("status", out.Status)(
      "deprecated", out.Deprecated)("default", out.Default);
}

void read(const Json& v, Binding& out, DecodeState& st, std::string_view where) {
  if (!object(v, st, where)) return;
  Members(v, st)("service", out.Service)("application", out.Application)("injectedKeys", out.InjectedKeys)(
      "sidecarService", out.SidecarService);
}

void read(const Json& v, Unbinding& out, DecodeState& st, std::string_view where) {
  if (!object(v, st, where)) return;
  Members(v, st)("service", out.Service)("application", out.Application)("unbound", out.Unbound);
}

void read(const Json& v, Destruction& out, DecodeState& st, std::string_view where) {
  if (!object(v, st, where)) return;
  Members(v, st)("service", out.Service)("destroyed", out.Destroyed)("applications", out.Applications);
}

void read(const Json& v, Restoration& out, DecodeState& st, std::string_view where) {
  read(v, static_cast<Service&>(out), st, where);
  if (v.is_object()) Members(v, st)("restored", out.Restored);
}

void read(const Json& v, Token& out, DecodeState& st, std::string_view where) {
  if (!object(v, st, where)) return;
  Members(v, st)("id", out.ID)("label", out.Label)("preview", out.Preview)("organization", out.Organization)(
      "application", out.Application)("createdAt", out.CreatedAt)("lastUsedAt", out.LastUsedAt)(
      "expiresAt", out.ExpiresAt)("revokedAt", out.RevokedAt);
}

void read(const Json& v, MintedToken& out, DecodeState& st, std::string_view where) {
  read(v, static_cast<Token&>(out), st, where);
  if (v.is_object()) Members(v, st)("token", out.Secret);
}

void read(const Json& v, TokenRevocation& out, DecodeState& st, std::string_view where) {
  if (!object(v, st, where)) return;
  Members(v, st)("revoked", out.Revoked);
}

void read(const Json& v, Endpoint& out, DecodeState& st, std::string_view where) {
  if (!object(v, st, where)) return;
  Members(v, st)("service", out.Service)("protocol", out.Protocol)("host", out.Host)("port", out.Port)(
      "targetPort", out.TargetPort)("assigned", out.Assigned)("edgeRouted", out.EdgeRouted)("url", out.URL)(
      "hostUnknownReason", out.HostUnknownReason);
}

void read(const Json& v, ProgressFrame& out, DecodeState& st, std::string_view where) {
  if (!object(v, st, where)) return;
  Members(v, st)("status", out.Status)("service", out.Service)("line", out.Line)("ping", out.Ping)("end", out.End)(
      "failure", out.Failure)("endpoints", out.Endpoints);
}

void read(const Json& v, LogFrame& out, DecodeState& st, std::string_view where) {
  if (!object(v, st, where)) return;
  Members(v, st)("line", out.Line)("ping", out.Ping)("end", out.End);
}

void read(const Json& v, DeviceAuthorization& out, DecodeState& st, std::string_view where) {
  if (!object(v, st, where)) return;
  Members(v, st)("device_code", out.DeviceCode)("user_code", out.UserCode)("verification_uri",
                                                                           out.VerificationURI)(
      "verification_uri_complete", out.VerificationURIComplete)("expires_in", out.ExpiresIn)("interval",
                                                                                             out.Interval);
}

void read(const Json& v, DeviceToken& out, DecodeState& st, std::string_view where) {
  if (!object(v, st, where)) return;
  Members(v, st)("token", out.Token)("label", out.Label);
}

base::Error parse(std::string_view text, Json& out) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i == text.size()) return base::newError("unexpected end of JSON input");
  try {
    out = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return InvalidJSON(e.what());
  }
  return {};
}

}  // namespace zvclient::client::detail

namespace zvclient::client {

base::Error InvalidJSON(std::string_view what) {
  // "[json.exception.parse_error.101] parse error at ..." → "parse error at ..."
  std::string msg(what);
  if (size_t p = msg.find("] "); msg.starts_with("[json.exception") && p != std::string::npos)
    msg = msg.substr(p + 2);
  // The parser quotes the text it stopped in, which may be part of a token.
  if (size_t p = msg.find("; last read: "); p != std::string::npos) msg.resize(p);
  return base::newError("invalid JSON: " + msg);
}

}  // namespace zvclient::client

namespace zvclient::client::detail {


void ObjectWriter::key(std::string_view k) {
  if (body_.size() > 1) body_ += ',';
  base::appendJSONString(body_, k);
  body_ += ':';
}

ObjectWriter& ObjectWriter::str(std::string_view k, std::string_view value) {
  key(k);
  base::appendJSONString(body_, value);
  return *this;
}

ObjectWriter& ObjectWriter::num(std::string_view k, int64_t value) {
  key(k);
  body_ += std::to_string(value);
  return *this;
}

ObjectWriter& ObjectWriter::boolean(std::string_view k, bool value) {
  key(k);
  body_ += value ? "true" : "false";
  return *this;
}

}  // namespace zvclient::client::detail
