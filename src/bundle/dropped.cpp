// Dropped keys: the rendering is read as a generic YAML document and walked with
// fixed tables of the keys the platform acts on. Every mapping is checked once up
// front (string keys, no duplicates, bounded size and depth), so the walk itself
// never fails and a value of unexpected shape simply yields no entries.
#include "bundle/dropped.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "base/text.h"

namespace zv::bundle {
namespace {

// Aliases may share, or even cycle back to, a node: the check counts visits and
// depth instead of trusting the text's size.
constexpr size_t kMaxNodes = 2'000'000;
constexpr int kMaxDepth = 512;

using NameSet = std::set<std::string, std::less<>>;

// A key name and the tree of its permitted children; no children = permitted leaf.
struct tree {
  std::map<std::string, tree, std::less<>> children;
};

NameSet set(std::initializer_list<const char*> names) {
  NameSet s;
  for (const char* n : names) s.emplace(n);
  return s;
}

const NameSet& topLevelKeys() {
  static const NameSet s = set({"services", "version", "secrets", "configs"});
  return s;
}

// env_file is acted on: the loader folds its values into environment.
const NameSet& serviceKeys() {
  static const NameSet s =
      set({"image", "build", "command", "entrypoint", "healthcheck", "restart", "environment", "env_file",
           "ports", "deploy", "configs", "secrets", "x-zarvo"});
  return s;
}

const NameSet& healthcheckKeys() {
  static const NameSet s =
      set({"test", "interval", "timeout", "retries", "start_period", "start_interval", "disable"});
  return s;
}

const NameSet& zarvoKeys() {
  static const NameSet s = set({"http"});
  return s;
}

const tree& deployTree() {
  static const tree t = [] {
    tree cpusAndMemory;
    cpusAndMemory.children["cpus"];
    cpusAndMemory.children["memory"];
    tree resources;
    resources.children["limits"] = cpusAndMemory;
    resources.children["reservations"] = cpusAndMemory;
    tree d;
    d.children["replicas"];
    d.children["resources"] = resources;
    return d;
  }();
  return t;
}

int lineOf(const YAML::Mark& m) { return m.is_null() ? 0 : m.line + 1; }

// A scalar key's text; a null key reads as the empty string.
std::string keyText(const YAML::Node& k) { return k.IsScalar() ? k.Scalar() : std::string(); }

struct Entry {
  std::string key;
  YAML::Node value;
};
using Entries = std::vector<Entry>;

// The mapping's entries sorted by byte order of their keys (keys were checked).
// Sorting goes through indices: assigning a YAML::Node rewrites the node it refers
// to, so nodes are only ever copy-constructed here.
Entries sortedKeys(const YAML::Node& mapping) {
  std::vector<std::string> keys;
  std::vector<YAML::Node> values;
  for (auto it = mapping.begin(); it != mapping.end(); ++it) {
    keys.push_back(keyText(it->first));
    values.emplace_back(it->second);
  }
  std::vector<size_t> order(keys.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  Entries out;
  out.reserve(order.size());
  for (size_t i : order) out.push_back(Entry{std::move(keys[i]), values[i]});
  return out;
}

struct Checker {
  size_t nodes = 0;

  static base::Error fail(int line, std::string_view msg) {
    if (line == 0) return base::newError(std::string(msg));
    return base::errorf("line {}: {}", line, msg);
  }
  static base::Error fail(const YAML::Mark& m, std::string_view msg) { return fail(lineOf(m), msg); }

  base::Error check(const YAML::Node& n, int depth) {
    if (++nodes > kMaxNodes) return fail(n.Mark(), fmt::format("document expands to more than {} nodes", kMaxNodes));
    if (depth > kMaxDepth) return fail(n.Mark(), fmt::format("document nested deeper than {} levels", kMaxDepth));
    if (n.IsSequence()) {
      for (const YAML::Node& item : n)
        if (base::Error e = check(item, depth + 1)) return e;
    } else if (n.IsMap()) {
      std::vector<std::pair<std::string, int>> keys;
      for (auto it = n.begin(); it != n.end(); ++it) {
        const YAML::Node k(it->first);  // a copy: the iterator hands out a temporary
        if (!k.IsScalar() && !k.IsNull()) return fail(k.Mark(), "mapping key is not a string");
        keys.emplace_back(keyText(k), lineOf(k.Mark()));
        if (base::Error e = check(it->second, depth + 1)) return e;
      }
      std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (size_t i = 1; i < keys.size(); ++i)
        if (keys[i].first == keys[i - 1].first)
          return fail(keys[i].second, fmt::format("mapping key {} already defined at line {}",
                                                  base::quote(keys[i].first), keys[i - 1].second));
    }
    return {};
  }
};

// Keys the loader writes into every rendering on its own.
bool injected(std::string_view key, const YAML::Node& value) {
  if (key == "name") return true;
  if (key != "networks" || !value.IsMap()) return false;
  for (auto it = value.begin(); it != value.end(); ++it)
    if (keyText(it->first) != "default") return false;
  return true;
}

// Keys of `value` (a mapping, else nothing) outside `t`, depth-first in byte order.
std::vector<Dropped> droppedBelow(const std::string& service, const std::string& prefix, const YAML::Node& value,
                                  const tree& t) {
  std::vector<Dropped> out;
  if (!value.IsMap()) return out;
  for (const auto& [key, child] : sortedKeys(value)) {
    auto sub = t.children.find(key);
    if (sub == t.children.end()) {
      out.push_back({service, prefix + key});
      continue;
    }
    std::vector<Dropped> below = droppedBelow(service, prefix + key + ".", child, sub->second);
    out.insert(out.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
  }
  return out;
}

// Keys of a one-level block (healthcheck, x-zarvo) outside `permitted`.
void droppedIn(const std::string& service, std::string_view block, const YAML::Node& value,
               const NameSet& permitted, std::vector<Dropped>& out) {
  if (!value.IsMap()) return;
  for (const auto& [key, child] : sortedKeys(value))
    if (!permitted.contains(key)) out.push_back({service, fmt::format("{}.{}", block, key)});
}

// The value under `key` of a checked mapping, or an undefined node.
YAML::Node valueOf(const Entries& entries, std::string_view key) {
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const Entry& e, std::string_view k) { return e.key < k; });
  if (it != entries.end() && it->key == key) return it->value;
  return YAML::Node(YAML::NodeType::Undefined);
}

}  // namespace

std::string Dropped::String() const {
  if (Service.empty()) return fmt::format("top-level key {}", base::quote(Key));
  return fmt::format("service {}: key {}", base::quote(Service), base::quote(Key));
}

base::Result<std::vector<Dropped>> DroppedKeys(std::string_view composeYAML) {
  std::vector<Dropped> out;
  try {
    YAML::Node doc = YAML::Load(std::string(composeYAML));
    if (doc.IsNull() || !doc.IsDefined()) return out;
    if (!doc.IsMap())
      return base::wrap("read compose document",
                        base::errorf("line {}: the document is not a mapping", lineOf(doc.Mark())));
    Checker checker;
    if (base::Error e = checker.check(doc, 0)) return base::wrap("read compose document", e);

    Entries top = sortedKeys(doc);
    for (const auto& [key, value] : top)
      if (!topLevelKeys().contains(key) && !injected(key, value)) out.push_back({"", key});

    YAML::Node services = valueOf(top, "services");
    if (!services.IsMap()) return out;
    for (const auto& [name, service] : sortedKeys(services)) {
      const Entries keys = service.IsMap() ? sortedKeys(service) : Entries();
      for (const auto& [key, value] : keys)
        if (!serviceKeys().contains(key) && !injected(key, value)) out.push_back({name, key});
      droppedIn(name, "healthcheck", valueOf(keys, "healthcheck"), healthcheckKeys(), out);
      droppedIn(name, "x-zarvo", valueOf(keys, "x-zarvo"), zarvoKeys(), out);
      std::vector<Dropped> below = droppedBelow(name, "deploy.", valueOf(keys, "deploy"), deployTree());
      out.insert(out.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
    }
  } catch (const YAML::Exception& e) {
    std::string msg = e.mark.is_null() ? e.msg : fmt::format("line {}: {}", e.mark.line + 1, e.msg);
    return base::wrap("read compose document", base::newError(msg));
  }
  return out;
}

}  // namespace zv::bundle
