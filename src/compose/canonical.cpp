// Canonical (long) forms of service fields, so that merging and rendering see
// one shape per field: mappings for environment, labels, depends_on and
// networks; long syntax for ports, volumes, secrets and configs; absolute
// local paths. A form already canonical is left as it is, so loading a
// rendered project gives the same model.
#include <cerrno>
#include <filesystem>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/env.h"
#include "base/fs.h"
#include "base/text.h"
#include "compose/internal.h"
#include "compose/yaml_read.h"

namespace zv::compose {
namespace fs = std::filesystem;

bool IsReferenceContext(std::string_view s) {
  return s.find("://") != std::string_view::npos || s.starts_with("git@") || s.starts_with("github.com/") ||
         s.starts_with("service:");
}

base::Error errorAt(const Value& at, std::string msg) {
  // A value that a variable left blank says which one, wherever the blank lands.
  if (at.isScalar() && at.mark().blankedBy) msg += fmt::format(" ({})", *at.mark().blankedBy);
  std::string where = at.mark().text();
  if (where.empty()) return base::newError(std::move(msg));
  return base::newError(where + ": " + msg);
}

std::string scalarText(const Value& v) { return v.isScalar() ? v.str() : std::string(); }

std::string resolvePath(const PathContext& ctx, const std::string& p) {
  if (!ctx.resolve || p.empty()) return p;
  std::string s = p;
  if (s == "~" || s.rfind("~/", 0) == 0) {
    std::string home;
    if (ctx.env) {
      auto it = ctx.env->find("HOME");
      if (it != ctx.env->end()) home = it->second;
    }
    if (home.empty()) home = base::Getenv("HOME");
    s = home + s.substr(1);
  }
  fs::path path(s);
  if (path.is_relative()) path = fs::path(ctx.baseDir) / path;
  std::string out = path.lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

namespace {

Value str(std::string s, const Value& like) {
  Value v = Value::String(std::move(s));
  v.setMark(like.mark());
  return v;
}

Value plain(std::string s, const Value& like) {
  Value v = Value::Plain(std::move(s));
  v.setMark(like.mark());
  return v;
}

Value withTag(Value v, const Value& from) {
  if (!from.tag().empty() && from.tag() != "!") v.setTag(from.tag());
  if (v.mark().line == 0) v.setMark(from.mark());
  return v;
}

bool isInt(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// environment, labels and the like: a list of K=V (or bare K) or a mapping,
// into a mapping whose values are strings or null.
base::Result<Value> kvMap(const Value& v, const std::string& what, bool lookupBare, const PathContext& ctx,
                          char sep = '=') {
  Value out = Value::Map();
  // A bare name takes its value from the environment; that value goes into
  // the rendered YAML, so it must be UTF-8.
  auto bare = [&](const std::string& k, const Value& at) -> base::Result<Value> {
    if (lookupBare && ctx.env) {
      auto it = ctx.env->find(k);
      if (it != ctx.env->end()) {
        if (!base::ValidUTF8(it->second))
          return errorAt(at, fmt::format("{}: the value of variable {} is not valid UTF-8", what, k));
        return str(it->second, v);
      }
    }
    return Value();
  };
  if (v.isNull()) return out;
  if (v.isSeq()) {
    for (const Value& item : v.items()) {
      if (!item.isScalar()) return errorAt(item, fmt::format("{} must be a list of strings", what));
      const std::string& s = item.str();
      size_t eq = s.find(sep);
      if (eq == std::string::npos) {
        ZV_ASSIGN_OR_RETURN(Value b, bare(s, item));
        out.set(s, std::move(b));
      } else {
        out.set(s.substr(0, eq), str(s.substr(eq + 1), item));
      }
    }
    return out;
  }
  if (v.isMap()) {
    for (const auto& [k, val] : v.entries()) {
      if (val.isNull()) {
        ZV_ASSIGN_OR_RETURN(Value b, bare(k, val));
        out.set(k, std::move(b));
      } else if (val.isScalar()) {
        out.set(k, str(val.str(), val));
      } else {
        return errorAt(val, fmt::format("{}.{} must be a string, number, boolean or null", what, k));
      }
    }
    return out;
  }
  return errorAt(v, fmt::format("{} must be a mapping or a list", what));
}

Value stringList(const Value& v) {
  if (v.isScalar()) {
    Value out = Value::Seq();
    out.push(str(v.str(), v));
    return out;
  }
  if (v.isSeq()) {
    Value out = Value::Seq();
    for (const Value& i : v.items()) out.push(i.isScalar() ? str(i.str(), i) : i);
    return out;
  }
  return v;
}

base::Status canonicalBuild(const std::string& svc, Value& b, const PathContext& ctx) {
  if (b.isScalar()) {
    Value m = Value::Map();
    m.set("context", b);
    m.setMark(b.mark());
    b = withTag(std::move(m), b);
  }
  if (!b.isMap()) return errorAt(b, fmt::format("service {}: build must be a string or a mapping", base::quote(svc)));
  Value* ctxv = b.find("context");
  std::string context = ctxv ? scalarText(*ctxv) : ".";
  if (ctxv && !ctxv->isScalar())
    return errorAt(*ctxv, fmt::format("service {}: build.context must be a string", base::quote(svc)));
  if (!IsReferenceContext(context)) context = resolvePath(ctx, context);
  b.set("context", str(context, ctxv ? *ctxv : b));
  if (!b.find("dockerfile") && !b.find("dockerfile_inline")) b.set("dockerfile", str(kDefaultDockerfile, b));
  if (b.find("dockerfile") && b.find("dockerfile_inline"))
    return errorAt(b, fmt::format("service {}: build.dockerfile and build.dockerfile_inline are mutually exclusive",
                                  base::quote(svc)));
  for (const char* key : {"args", "labels"}) {
    if (Value* a = b.find(key)) {
      // A build arg without a value takes it from the environment, as environment does.
      const bool lookupBare = std::string_view(key) == "args";
      ZV_ASSIGN_OR_RETURN(Value m, kvMap(*a, fmt::format("services.{}.build.{}", svc, key), lookupBare, ctx));
      *a = withTag(std::move(m), *a);
    }
  }
  if (Value* a = b.find("additional_contexts")) {
    ZV_ASSIGN_OR_RETURN(Value m, kvMap(*a, fmt::format("services.{}.build.additional_contexts", svc), false, ctx));
    for (auto& [k, v] : m.entries()) {
      std::string s = scalarText(v);
      if (!IsReferenceContext(s)) v = str(resolvePath(ctx, s), v);
    }
    *a = withTag(std::move(m), *a);
  }
  if (Value* s = b.find("secrets")) {
    if (!s->isSeq()) return errorAt(*s, fmt::format("service {}: build.secrets must be a list", base::quote(svc)));
    Value out = Value::Seq();
    for (const Value& i : s->items()) {
      if (i.isScalar()) {
        Value m = Value::Map();
        m.set("source", str(i.str(), i));
        m.setMark(i.mark());
        out.push(std::move(m));
      } else if (i.isMap()) {
        out.push(i);
      } else {
        return errorAt(i, fmt::format("service {}: build.secrets entries must be strings or mappings",
                                      base::quote(svc)));
      }
    }
    *s = withTag(std::move(out), *s);
  }
  for (const char* key : {"tags", "cache_from", "cache_to", "platforms", "extra_hosts"})
    if (Value* t = b.find(key)) *t = withTag(stringList(*t), *t);
  return {};
}

// "[[host_ip:]published:]target[/protocol]", ranges expanded.
base::Status shortPort(const Value& item, Value& out, const PathContext& ctx) {
  std::string s = item.str();
  std::string proto = "tcp";
  if (size_t slash = s.rfind('/'); slash != std::string::npos) {
    proto = s.substr(slash + 1);
    s = s.substr(0, slash);
  }
  std::string hostIP, published, target;
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) {
    target = s;
  } else {
    target = s.substr(colon + 1);
    std::string rest = s.substr(0, colon);
    size_t c2 = rest.rfind(':');
    if (c2 == std::string::npos || (rest.size() && rest.back() == ']')) {
      published = rest;
    } else {
      published = rest.substr(c2 + 1);
      hostIP = rest.substr(0, c2);
    }
    if (!hostIP.empty() && hostIP.front() == '[' && hostIP.back() == ']')
      hostIP = hostIP.substr(1, hostIP.size() - 2);
  }
  auto range = [](const std::string& r, long& lo, long& hi) {
    size_t dash = r.find('-');
    std::string a = dash == std::string::npos ? r : r.substr(0, dash);
    std::string b = dash == std::string::npos ? r : r.substr(dash + 1);
    if (!isInt(a) || !isInt(b) || a.size() > 5 || b.size() > 5) return false;
    lo = std::stol(a);
    hi = std::stol(b);
    return lo <= hi && hi <= 65535;
  };
  long tlo, thi;
  if (!range(target, tlo, thi)) return errorAt(item, fmt::format("invalid port {}", base::quote(item.str())));
  long plo = 0, phi = 0;
  bool pRange = false;
  if (!published.empty()) {
    if (!range(published, plo, phi)) return errorAt(item, fmt::format("invalid port {}", base::quote(item.str())));
    pRange = phi > plo;
  }
  size_t count = static_cast<size_t>(thi - tlo + 1);
  if (ctx.portBudget) {
    if (*ctx.portBudget < count)
      return errorAt(item, fmt::format("port ranges expand to more than {} ports", kMaxPorts));
    *ctx.portBudget -= count;
  }
  for (long t = tlo; t <= thi; ++t) {
    Value m = Value::Map();
    m.setMark(item.mark());
    m.set("mode", str("ingress", item));
    if (!hostIP.empty()) m.set("host_ip", str(hostIP, item));
    m.set("target", plain(std::to_string(t), item));
    if (!published.empty()) {
      std::string p;
      if (pRange && thi > tlo) p = std::to_string(plo + (t - tlo));
      else if (pRange) p = published;
      else p = std::to_string(plo);
      m.set("published", str(p, item));
    }
    m.set("protocol", str(proto, item));
    out.push(std::move(m));
  }
  return {};
}

base::Status canonicalPorts(Value& v, const PathContext& ctx) {
  if (!v.isSeq()) return errorAt(v, "ports must be a list");
  Value out = Value::Seq();
  for (const Value& item : v.items()) {
    if (item.isScalar()) {
      ZV_TRY(shortPort(item, out, ctx));
    } else if (item.isMap()) {
      Value m = item;
      if (!m.find("mode")) m.set("mode", str("ingress", item));
      if (!m.find("protocol")) m.set("protocol", str("tcp", item));
      if (Value* t = m.find("target")) {
        if (!t->isScalar() || !isInt(t->str())) return errorAt(*t, "ports target must be an integer");
        *t = plain(t->str(), *t);
      }
      if (Value* p = m.find("published")) {
        if (p->isScalar()) *p = str(p->str(), *p);
      }
      out.push(std::move(m));
    } else {
      return errorAt(item, "ports entries must be strings, numbers or mappings");
    }
  }
  v = withTag(std::move(out), v);
  return {};
}

bool isBindSource(const std::string& s) {
  if (s.empty()) return false;
  char c = s[0];
  if (c == '.' || c == '/' || c == '~' || c == '\\') return true;
  return s.size() >= 2 && s[1] == ':' && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
}

base::Status canonicalVolumes(const std::string& svc, Value& v, const PathContext& ctx) {
  if (!v.isSeq()) return errorAt(v, fmt::format("service {}: volumes must be a list", base::quote(svc)));
  Value out = Value::Seq();
  for (const Value& item : v.items()) {
    if (item.isScalar()) {
      std::string s = item.str();
      std::vector<std::string> parts;
      size_t start = 0;
      // A Windows drive letter is not a separator.
      for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || (s[i] == ':' && !(i == start + 1 && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '/')))) {
          parts.push_back(s.substr(start, i - start));
          start = i + 1;
        }
      }
      Value m = Value::Map();
      m.setMark(item.mark());
      if (parts.size() == 1) {
        m.set("type", str("volume", item));
        m.set("target", str(parts[0], item));
        m.set("volume", Value::Map());
      } else if (parts.size() == 2 || parts.size() == 3) {
        bool bind = isBindSource(parts[0]);
        std::string mode = parts.size() == 3 ? parts[2] : "";
        m.set("type", str(bind ? "bind" : "volume", item));
        m.set("source", str(bind ? resolvePath(ctx, parts[0]) : parts[0], item));
        m.set("target", str(parts[1], item));
        std::set<std::string> opts;
        std::stringstream ss(mode);
        for (std::string o; std::getline(ss, o, ',');) opts.insert(o);
        if (opts.count("ro")) m.set("read_only", plain("true", item));
        if (bind) {
          Value b = Value::Map();
          b.set("create_host_path", plain("true", item));
          if (opts.count("z")) b.set("selinux", str("z", item));
          if (opts.count("Z")) b.set("selinux", str("Z", item));
          for (const char* p : {"shared", "rshared", "slave", "rslave", "private", "rprivate"})
            if (opts.count(p)) b.set("propagation", str(p, item));
          m.set("bind", std::move(b));
        } else {
          Value vo = Value::Map();
          if (opts.count("nocopy")) vo.set("nocopy", plain("true", item));
          m.set("volume", std::move(vo));
        }
      } else {
        return errorAt(item, fmt::format("invalid volume {}", base::quote(s)));
      }
      out.push(std::move(m));
    } else if (item.isMap()) {
      Value m = item;
      std::string type = m.find("type") ? scalarText(*m.find("type")) : "";
      if (type.empty()) return errorAt(item, fmt::format("service {}: volumes entry needs a type", base::quote(svc)));
      if (type == "bind")
        if (Value* src = m.find("source")) *src = str(resolvePath(ctx, scalarText(*src)), *src);
      out.push(std::move(m));
    } else {
      return errorAt(item, fmt::format("service {}: volumes entries must be strings or mappings", base::quote(svc)));
    }
  }
  v = withTag(std::move(out), v);
  return {};
}

base::Status canonicalRefs(const std::string& svc, const char* key, Value& v, bool secrets) {
  if (!v.isSeq()) return errorAt(v, fmt::format("service {}: {} must be a list", base::quote(svc), key));
  Value out = Value::Seq();
  for (const Value& item : v.items()) {
    Value m;
    if (item.isScalar()) {
      m = Value::Map();
      m.setMark(item.mark());
      m.set("source", str(item.str(), item));
    } else if (item.isMap()) {
      m = item;
    } else {
      return errorAt(item, fmt::format("service {}: {} entries must be strings or mappings", base::quote(svc), key));
    }
    if (secrets && !m.find("target") && m.find("source"))
      m.set("target", str("/run/secrets/" + scalarText(*m.find("source")), item));
    out.push(std::move(m));
  }
  v = withTag(std::move(out), v);
  return {};
}

base::Status canonicalDependsOn(const std::string& svc, Value& v) {
  Value out = Value::Map();
  auto entry = [&](const Value& like) {
    Value m = Value::Map();
    m.setMark(like.mark());
    m.set("condition", str("service_started", like));
    m.set("required", plain("true", like));
    return m;
  };
  if (v.isSeq()) {
    for (const Value& i : v.items()) {
      if (!i.isScalar()) return errorAt(i, fmt::format("service {}: depends_on entries must be strings", base::quote(svc)));
      out.set(i.str(), entry(i));
    }
  } else if (v.isMap()) {
    for (const auto& [k, d] : v.entries()) {
      Value m = d.isMap() ? d : entry(d);
      if (!m.find("condition")) m.set("condition", str("service_started", d));
      if (!m.find("required")) m.set("required", plain("true", d));
      out.set(k, std::move(m));
    }
  } else {
    return errorAt(v, fmt::format("service {}: depends_on must be a list or a mapping", base::quote(svc)));
  }
  v = withTag(std::move(out), v);
  return {};
}

base::Status canonicalNetworks(const std::string& svc, Value& v) {
  Value out = Value::Map();
  if (v.isSeq()) {
    for (const Value& i : v.items()) {
      if (!i.isScalar()) return errorAt(i, fmt::format("service {}: networks entries must be strings", base::quote(svc)));
      out.set(i.str(), Value());
    }
  } else if (v.isMap()) {
    for (const auto& [k, n] : v.entries()) {
      if (!n.isNull() && !n.isMap())
        return errorAt(n, fmt::format("service {}: networks.{} must be a mapping or null", base::quote(svc), k));
      Value c = n;
      if (Value* a = c.find("aliases")) *a = stringList(*a);
      out.set(k, std::move(c));
    }
  } else {
    return errorAt(v, fmt::format("service {}: networks must be a list or a mapping", base::quote(svc)));
  }
  v = withTag(std::move(out), v);
  return {};
}

// Typed fields hold numbers and booleans even when written as strings or
// produced by interpolation ("${REPLICAS}").
void castInt(Value* v) {
  if (!v || !v->isScalar()) return;
  std::string s = v->str();
  std::string digits = !s.empty() && s[0] == '-' ? s.substr(1) : s;
  if (isInt(digits) && digits.size() < 19) *v = plain(s, *v);
}

void castBool(Value* v) {
  if (!v || !v->isScalar()) return;
  std::string s = v->str();
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s == "true" || s == "false") *v = plain(s, *v);
}

void castFloat(Value* v) {
  if (!v || !v->isScalar() || !v->isString()) return;
  if (ResolvesAsNonString(v->str()) && v->str().find_first_not_of("0123456789.+-eE") == std::string::npos)
    *v = plain(v->str(), *v);
}

void castTyped(Value& svc) {
  for (const char* k : {"read_only", "privileged", "init", "tty", "stdin_open", "oom_kill_disable"}) castBool(svc.find(k));
  for (const char* k : {"scale", "cpu_shares", "cpu_count", "cpu_percent", "pids_limit", "oom_score_adj", "mem_swappiness",
                        "cpu_period", "cpu_quota", "cpu_rt_period", "cpu_rt_runtime"})
    castInt(svc.find(k));
  castFloat(svc.find("cpus"));
  if (Value* d = svc.find("deploy"); d && d->isMap()) {
    castInt(d->find("replicas"));
    if (Value* r = d->find("resources"); r && r->isMap())
      for (const char* k : {"limits", "reservations"})
        if (Value* l = r->find(k); l && l->isMap()) {
          castFloat(l->find("cpus"));
          castInt(l->find("pids"));
        }
  }
  if (Value* h = svc.find("healthcheck"); h && h->isMap()) {
    castInt(h->find("retries"));
    castBool(h->find("disable"));
  }
}

const std::set<std::string>& serviceKeys() {
  static const std::set<std::string> keys = {
      "annotations", "attach", "blkio_config", "build", "cap_add", "cap_drop", "cgroup", "cgroup_parent",
      "command", "configs", "container_name", "cpu_count", "cpu_percent", "cpu_period", "cpu_quota",
      "cpu_rt_period", "cpu_rt_runtime", "cpu_shares", "cpus", "cpuset", "credential_spec", "depends_on",
      "deploy", "develop", "device_cgroup_rules", "devices", "dns", "dns_opt", "dns_search", "domainname",
      "entrypoint", "env_file", "environment", "expose", "extends", "external_links", "extra_hosts", "gpus",
      "group_add", "healthcheck", "hostname", "image", "init", "ipc", "isolation", "label_file", "labels",
      "links", "logging", "mac_address", "mem_limit", "mem_reservation", "mem_swappiness", "memswap_limit",
      "models", "network_mode", "networks", "oom_kill_disable", "oom_score_adj", "pid", "pids_limit",
      "platform", "ports", "post_start", "pre_stop", "privileged", "profiles", "provider", "pull_policy",
      "read_only", "restart", "runtime", "scale", "secrets", "security_opt", "shm_size", "stdin_open",
      "stop_grace_period", "stop_signal", "storage_opt", "sysctls", "tmpfs", "tty", "ulimits",
      "use_api_socket", "user", "userns_mode", "uts", "volumes", "volumes_from", "working_dir"};
  return keys;
}

}  // namespace

base::Status CanonicalService(const std::string& name, Value& svc, const PathContext& ctx) {
  if (svc.isNull()) svc = Value::Map();
  if (!svc.isMap()) return errorAt(svc, fmt::format("service {} must be a mapping", base::quote(name)));
  castTyped(svc);
  for (auto& [key, v] : svc.entries()) {
    if (!serviceKeys().count(key) && key.rfind("x-", 0) != 0)
      return errorAt(v, fmt::format("services.{} additional property {} is not allowed", name, base::quote(key)));
    if (v.isNull() && v.tag().empty()) continue;
    if (key == "build") {
      ZV_TRY(canonicalBuild(name, v, ctx));
    } else if (key == "environment") {
      ZV_ASSIGN_OR_RETURN(Value m, kvMap(v, fmt::format("services.{}.environment", name), true, ctx));
      v = withTag(std::move(m), v);
    } else if (key == "labels" || key == "annotations" || key == "sysctls") {
      ZV_ASSIGN_OR_RETURN(Value m, kvMap(v, fmt::format("services.{}.{}", name, key), false, ctx));
      v = withTag(std::move(m), v);
    } else if (key == "env_file" || key == "label_file") {
      Value list = stringList(v);
      Value out = Value::Seq();
      for (const Value& i : list.items()) {
        if (key == "label_file") {
          out.push(str(resolvePath(ctx, scalarText(i)), i));
          continue;
        }
        Value m = Value::Map();
        m.setMark(i.mark());
        if (i.isScalar()) {
          m.set("path", str(resolvePath(ctx, i.str()), i));
          m.set("required", plain("true", i));
        } else if (i.isMap()) {
          m = i;
          if (Value* p = m.find("path")) *p = str(resolvePath(ctx, scalarText(*p)), *p);
          else return errorAt(i, fmt::format("service {}: env_file entry needs a path", base::quote(name)));
          if (!m.find("required")) m.set("required", plain("true", i));
        } else {
          return errorAt(i, fmt::format("service {}: env_file entries must be strings or mappings", base::quote(name)));
        }
        out.push(std::move(m));
      }
      v = withTag(std::move(out), v);
    } else if (key == "depends_on") {
      ZV_TRY(canonicalDependsOn(name, v));
    } else if (key == "networks") {
      ZV_TRY(canonicalNetworks(name, v));
    } else if (key == "ports") {
      ZV_TRY(canonicalPorts(v, ctx));
    } else if (key == "volumes") {
      ZV_TRY(canonicalVolumes(name, v, ctx));
    } else if (key == "secrets") {
      ZV_TRY(canonicalRefs(name, "secrets", v, true));
    } else if (key == "configs") {
      ZV_TRY(canonicalRefs(name, "configs", v, false));
    } else if (key == "dns" || key == "dns_search" || key == "dns_opt" || key == "tmpfs" || key == "expose" ||
               key == "cap_add" || key == "cap_drop" || key == "profiles" || key == "links" ||
               key == "external_links" || key == "volumes_from" || key == "security_opt" || key == "devices") {
      v = withTag(stringList(v), v);
    } else if (key == "extra_hosts" && v.isMap()) {
      Value out = Value::Seq();
      for (const auto& [h, ip] : v.entries()) out.push(str(h + "=" + scalarText(ip), ip));
      v = withTag(std::move(out), v);
    } else if (key == "healthcheck" && v.isMap()) {
      if (Value* t = v.find("test")) {
        if (t->isScalar()) {
          Value out = Value::Seq();
          out.push(str("CMD-SHELL", *t));
          out.push(str(t->str(), *t));
          *t = withTag(std::move(out), *t);
        } else if (t->isSeq() && !t->items().empty()) {
          std::string first = scalarText(t->items()[0]);
          if (first != "CMD" && first != "CMD-SHELL" && first != "NONE")
            return errorAt(*t, fmt::format("service {}: healthcheck.test must start with CMD, CMD-SHELL or NONE",
                                           base::quote(name)));
        }
      }
    } else if (key == "image" || key == "network_mode" || key == "container_name" || key == "restart") {
      if (!v.isScalar()) return errorAt(v, fmt::format("services.{}.{} must be a string", name, key));
      v = withTag(str(v.str(), v), v);
    }
  }
  return {};
}

base::Status CanonicalResource(const std::string& section, const std::string& name, Value& v,
                               const PathContext& ctx) {
  if (v.isNull()) {
    Value m = Value::Map();
    m.setMark(v.mark());
    v = withTag(std::move(m), v);
    return {};
  }
  if (!v.isMap()) return errorAt(v, fmt::format("{}.{} must be a mapping", section, name));
  if (Value* e = v.find("external"); e && e->isMap()) {
    // Legacy form: external: {name: x}.
    if (Value* n = e->find("name")) v.set("name", *n);
    *e = plain("true", *e);
  }
  if (Value* l = v.find("labels")) {
    ZV_ASSIGN_OR_RETURN(Value m, kvMap(*l, fmt::format("{}.{}.labels", section, name), false, ctx));
    *l = withTag(std::move(m), *l);
  }
  if ((section == "secrets" || section == "configs"))
    if (Value* f = v.find("file")) *f = str(resolvePath(ctx, scalarText(*f)), *f);
  return {};
}

bool isNotFound(const base::Error& err) {
  const auto* pe = base::as<base::PathError>(err);
  return pe && pe->op() == "open" && pe->errnum() == ENOENT;
}

base::Result<std::vector<std::pair<std::string, std::string>>> ReadEnvFile(const base::Context& ctx,
                                                                           const std::string& path) {
  ZV_ASSIGN_OR_RETURN(std::string text, base::ReadRegularFile(ctx, path, kMaxComposeFileBytes));
  std::istringstream in(std::move(text));
  std::vector<std::pair<std::string, std::string>> out;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    // Values go into the rendered YAML, which must be UTF-8.
    if (!base::ValidUTF8(line)) return base::errorf("{}:{}: invalid UTF-8", path, n);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos || line[b] == '#') continue;
    line = line.substr(b);
    if (line.rfind("export ", 0) == 0) line = line.substr(7);
    size_t eq = line.find('=');
    std::string key = line.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    if (eq == std::string::npos) continue;
    std::string val = line.substr(eq + 1);
    size_t vb = val.find_first_not_of(" \t");
    val = vb == std::string::npos ? "" : val.substr(vb);
    if (val.size() >= 2 && (val[0] == '"' || val[0] == '\'')) {
      char q = val[0];
      size_t end = val.find(q, 1);
      if (end != std::string::npos) val = val.substr(1, end - 1);
      if (q == '"') {
        std::string u;
        for (size_t i = 0; i < val.size(); ++i) {
          if (val[i] == '\\' && i + 1 < val.size() && val[i + 1] == 'n') {
            u.push_back('\n');
            ++i;
          } else {
            u.push_back(val[i]);
          }
        }
        val = u;
      }
    } else if (size_t h = val.find(" #"); h != std::string::npos) {
      val = val.substr(0, h);
      while (!val.empty() && (val.back() == ' ' || val.back() == '\t')) val.pop_back();
    }
    out.emplace_back(key, val);
  }
  return out;
}

}  // namespace zv::compose
