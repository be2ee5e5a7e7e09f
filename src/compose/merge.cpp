// Merge rules for Compose files laid over each other. Both sides are in
// canonical form already, so mappings merge recursively and only sequences
// need a rule: replaced, appended, or merged by a key (a later entry with the
// same key replaces the earlier one in place).
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "compose/internal.h"

namespace zv::compose {
namespace {

enum class SeqRule { Append, Replace, ByValue, ByKey };

std::string text(const Value& v) { return v.isScalar() ? v.str() : Emit(v); }

std::string field(const Value& m, const char* k, const std::string& def = "") {
  const Value* v = m.find(k);
  return v && v->isScalar() ? v->str() : def;
}

SeqRule ruleFor(const std::vector<std::string>& path, std::string& rel) {
  if (path.size() < 3 || path[0] != "services") return SeqRule::Append;
  rel.clear();
  for (size_t i = 2; i < path.size(); ++i) {
    if (i > 2) rel += '.';
    rel += path[i];
  }
  if (rel == "command" || rel == "entrypoint" || rel == "healthcheck.test") return SeqRule::Replace;
  if (rel == "ports" || rel == "volumes" || rel == "devices" || rel == "secrets" || rel == "configs" ||
      rel == "env_file")
    return SeqRule::ByKey;
  if (path.size() == 5 && path[2] == "networks" && path[4] == "aliases") return SeqRule::ByValue;
  static const char* byValue[] = {"expose", "cap_add", "cap_drop", "links", "profiles", "dns", "dns_search",
                                  "dns_opt", "build.tags", "extra_hosts", "tmpfs", "security_opt",
                                  "external_links", "volumes_from", "label_file", "build.cache_from"};
  for (const char* b : byValue)
    if (rel == b) return SeqRule::ByValue;
  return SeqRule::Append;
}

std::string keyOf(const std::string& rel, const Value& v) {
  if (rel == "ports" && v.isMap())
    return fmt::format("{}:{}:{}/{}", field(v, "host_ip", "0.0.0.0"), field(v, "published"), field(v, "target"),
                       field(v, "protocol", "tcp"));
  if (rel == "volumes" && v.isMap()) return field(v, "target");
  if (rel == "devices") {
    if (v.isMap()) return field(v, "target");
    std::string s = text(v);
    size_t a = s.find(':');
    if (a == std::string::npos) return s;
    size_t b = s.find(':', a + 1);
    return s.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
  }
  if (rel == "secrets" && v.isMap()) return field(v, "target", fmt::format("/run/secrets/{}", field(v, "source")));
  if (rel == "configs" && v.isMap()) return field(v, "target", fmt::format("/{}", field(v, "source")));
  if (rel == "env_file" && v.isMap()) return field(v, "path");
  return text(v);
}

void mergeSeq(Value& base, const Value& over, const std::vector<std::string>& path) {
  std::string rel;
  SeqRule rule = ruleFor(path, rel);
  if (rule == SeqRule::Replace) {
    base = Clean(over);
    return;
  }
  if (rule == SeqRule::Append) {
    for (const Value& i : over.items()) base.items().push_back(Clean(i));
    return;
  }
  std::unordered_map<std::string, size_t> index;
  for (size_t j = 0; j < base.items().size(); ++j)
    index.emplace(rule == SeqRule::ByKey ? keyOf(rel, base.items()[j]) : text(base.items()[j]), j);
  for (const Value& i : over.items()) {
    std::string k = rule == SeqRule::ByKey ? keyOf(rel, i) : text(i);
    auto [it, added] = index.emplace(std::move(k), base.items().size());
    if (added) base.items().push_back(Clean(i));
    else base.items()[it->second] = Clean(i);
  }
}

// Mappings that a later file replaces instead of merging: a ulimit entry, and
// logging when the two name different drivers.
bool replacesOutright(const std::vector<std::string>& path, const Value& base, const Value& over) {
  if (path.size() < 3 || path[0] != "services") return false;
  if (path.size() == 4 && path[2] == "ulimits") return true;
  if (path.size() == 3 && path[2] == "logging" && base.isMap() && over.isMap()) {
    std::string a = field(base, "driver"), b = field(over, "driver");
    return !a.empty() && !b.empty() && a != b;
  }
  return false;
}

}  // namespace

Value Clean(const Value& v) {
  Value out;
  if (v.isMap()) {
    out = Value::Map();
    for (const auto& [k, c] : v.entries())
      if (c.tag() != "!reset") out.entries().emplace_back(k, Clean(c));
  } else if (v.isSeq()) {
    out = Value::Seq();
    for (const Value& c : v.items())
      if (c.tag() != "!reset") out.items().push_back(Clean(c));
  } else {
    out = v;
    out.setTag("");
  }
  out.setMark(v.mark());
  return out;
}

void CleanInPlace(Value& v) {
  if (v.isMap()) {
    std::erase_if(v.entries(), [](const Value::Entry& e) { return e.second.tag() == "!reset"; });
    for (auto& e : v.entries()) CleanInPlace(e.second);
  } else if (v.isSeq()) {
    std::erase_if(v.items(), [](const Value& i) { return i.tag() == "!reset"; });
    for (auto& i : v.items()) CleanInPlace(i);
  }
  v.setTag("");
}

// `over` is consumed: its subtrees move into base where base has nothing.
void mergeMoving(Value& base, Value& over, std::vector<std::string>& path) {
  if (over.tag() == "!override") {
    CleanInPlace(over);
    base = std::move(over);
    return;
  }
  if (over.isNull()) return;
  if (base.isMap() && over.isMap()) {
    for (auto& [k, ov] : over.entries()) {
      if (ov.tag() == "!reset") {
        base.erase(k);
        continue;
      }
      Value* b = base.find(k);
      if (!b) {
        CleanInPlace(ov);
        base.entries().emplace_back(k, std::move(ov));
        continue;
      }
      path.push_back(k);
      if (replacesOutright(path, *b, ov)) {
        CleanInPlace(ov);
        *b = std::move(ov);
      } else {
        mergeMoving(*b, ov, path);
      }
      path.pop_back();
    }
    return;
  }
  if (base.isSeq() && over.isSeq()) {
    mergeSeq(base, over, path);
    return;
  }
  CleanInPlace(over);
  base = std::move(over);
}

void MergeInto(Value& base, const Value& over, std::vector<std::string>& path) {
  Value copy = over;
  mergeMoving(base, copy, path);
}

void MergeInto(Value& base, Value&& over, std::vector<std::string>& path) { mergeMoving(base, over, path); }

}  // namespace zv::compose
