// Consistency checks on the merged, normalised project, run before the typed
// model is built: they see the canonical Value trees, so every error can name
// the file and line of the entry at fault.
#include <algorithm>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "base/text.h"
#include "compose/internal.h"

namespace zv::compose {
namespace {

std::string field(const Value& v, const char* key) {
  const Value* f = v.find(key);
  return f ? scalarText(*f) : std::string();
}

base::Status checkImage(const std::string& name, const Value& svc) {
  const Value* image = svc.find("image");
  const std::string ref = image ? scalarText(*image) : std::string();
  // Left by a blank variable as often as written: "app:${TAG}" with TAG unset.
  if (ref.ends_with(':') || ref.ends_with('@'))
    return errorAt(*image, fmt::format("service {}: image {} has an empty {}", base::quote(name),
                                       base::quote(ref), ref.back() == ':' ? "tag" : "digest"));
  if (!ref.empty() || svc.find("build") || svc.find("provider")) return {};
  std::string msg =
      fmt::format("service {} has neither an image nor a build context specified", base::quote(name));
  if (image && image->mark().emptiedBy) msg += fmt::format(" (image is empty: {})", *image->mark().emptiedBy);
  return errorAt(svc, std::move(msg));
}

base::Status checkNetworks(const std::string& name, const Value& svc, const Value& networks) {
  if (svc.find("network_mode") && svc.find("networks"))
    return errorAt(svc, fmt::format("service {} declares mutually exclusive network_mode and networks",
                                    base::quote(name)));
  if (const Value* n = svc.find("networks"))
    for (const auto& [nk, nv] : n->entries())
      if (!networks.find(nk))
        return errorAt(nv.mark().line ? nv : svc,
                       fmt::format("service {} refers to undefined network {}", base::quote(name), nk));
  return {};
}

base::Status checkVolumes(const std::string& name, const Value& svc, const Value& volumes) {
  if (const Value* vs = svc.find("volumes"); vs && vs->isSeq())
    for (const Value& v : vs->items()) {
      if (field(v, "type") != "volume") continue;
      std::string src = field(v, "source");
      if (!src.empty() && !volumes.find(src))
        return errorAt(v, fmt::format("service {} refers to undefined volume {}", base::quote(name), src));
    }
  return {};
}

// `refs` (a list of {source: ...}) names only entries of `declared`.
base::Status checkFileRefs(const std::string& name, const Value* refs, const Value& declared,
                           const char* what) {
  if (refs && refs->isSeq())
    for (const Value& r : refs->items()) {
      std::string src = field(r, "source");
      if (!declared.find(src))
        return errorAt(r, fmt::format("service {} refers to undefined {} {}", base::quote(name), what, src));
    }
  return {};
}

base::Status checkDependencies(const std::string& name, const Value& svc,
                               const std::set<std::string>& enabled) {
  if (const Value* d = svc.find("depends_on"))
    for (const auto& [dk, dv] : d->entries()) {
      bool required = field(dv, "required") != "false";
      if (!enabled.count(dk) && required)
        return errorAt(dv.mark().line ? dv : svc, fmt::format("service {} depends on undefined service {}",
                                                              base::quote(name), base::quote(dk)));
    }
  return {};
}

// The first node below v whose text or key is not UTF-8, or null; `path`
// gets its keys (innermost first) only when one is found.
const Value* findInvalidText(const Value& v, std::vector<std::string>& path) {
  if (v.isScalar()) return base::ValidUTF8(v.str()) ? nullptr : &v;
  for (size_t i = 0; i < v.items().size(); ++i)
    if (const Value* bad = findInvalidText(v.items()[i], path)) {
      path.push_back(fmt::format("[{}]", i));
      return bad;
    }
  for (const auto& [k, c] : v.entries()) {
    const Value* bad = base::ValidUTF8(k) ? findInvalidText(c, path) : &c;
    if (bad) {
      path.push_back(k);
      return bad;
    }
  }
  return nullptr;
}

}  // namespace

base::Status checkServicesDeclared(const Sections& s, const std::vector<std::string>& files) {
  if (!s.services->entries().empty()) return {};
  std::string names;
  for (const auto& f : files) names += (names.empty() ? "" : ", ") + f;
  return base::errorf("{}: no services defined", names);
}

base::Status checkReferences(const Sections& s, const std::set<std::string>& enabled) {
  for (const auto& [name, svc] : s.services->entries()) {
    if (!enabled.count(name)) continue;
    ZV_TRY(checkImage(name, svc));
    ZV_TRY(checkNetworks(name, svc, *s.networks));
    ZV_TRY(checkVolumes(name, svc, *s.volumes));
    ZV_TRY(checkFileRefs(name, svc.find("secrets"), *s.secrets, "secret"));
    ZV_TRY(checkFileRefs(name, svc.find("configs"), *s.configs, "config"));
    if (const Value* b = svc.find("build"))
      ZV_TRY(checkFileRefs(name, b->find("secrets"), *s.secrets, "build secret"));
    ZV_TRY(checkDependencies(name, svc, enabled));
  }
  return {};
}

// A depth-first walk over depends_on among the enabled services: a service
// met again while still on the stack closes a cycle, reported from the first
// service of the cycle on, in walk order.
base::Status checkCycles(const Value& services, const std::set<std::string>& enabled) {
  enum State { kUnseen, kOnStack, kDone };
  std::map<std::string, State> state;
  std::vector<std::string> stack;
  std::function<base::Status(const std::string&)> visit = [&](const std::string& s) -> base::Status {
    if (state[s] == kDone) return {};
    if (state[s] == kOnStack) {
      std::string chain;
      for (auto it = std::find(stack.begin(), stack.end(), s); it != stack.end(); ++it) chain += *it + " -> ";
      const Value* at = services.find(stack.front());
      return errorAt(at ? *at : Value(), fmt::format("dependency cycle detected: {}{}", chain, s));
    }
    state[s] = kOnStack;
    stack.push_back(s);
    if (const Value* svc = services.find(s))
      if (const Value* d = svc->find("depends_on"))
        for (const auto& [dk, dv] : d->entries())
          if (enabled.count(dk)) ZV_TRY(visit(dk));
    stack.pop_back();
    state[s] = kDone;
    return {};
  };
  for (const auto& s : enabled) ZV_TRY(visit(s));
  return {};
}

base::Status checkText(const Value& root) {
  std::vector<std::string> keys;
  const Value* bad = findInvalidText(root, keys);
  if (!bad) return {};
  std::string path;
  for (auto it = keys.rbegin(); it != keys.rend(); ++it)
    path += (path.empty() || (*it)[0] == '[' ? "" : ".") + *it;
  return errorAt(*bad, fmt::format("{}: invalid UTF-8", path));
}

}  // namespace zv::compose
