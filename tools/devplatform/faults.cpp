#include "tools/devplatform/faults.h"

#include <charconv>

#include <fmt/format.h>

namespace devplatform {

namespace {

const char* const kKinds[] = {"drop",      "unavailable", "old",     "delay",  "close",
                              "malformed", "oversized",   "noquery", "hangup", "redirect",
                              "hostile",   "idleclose",   "silent",  "mute"};

std::string kindList() {
  std::string out;
  for (const char* k : kKinds) out += (out.empty() ? "" : ", ") + std::string(k);
  return out;
}

bool knownKind(const std::string& k) {
  for (const char* known : kKinds)
    if (k == known) return true;
  return false;
}

base::Result<int> parseCount(const std::string& key, const std::string& v) {
  int n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < 0)
    return base::errorf("fault: {} must be a whole number, not \"{}\"", key, v);
  return n;
}

}  // namespace

bool StreamFault(const std::string& kind) { return kind == "drop" || kind == "hangup" || kind == "silent"; }

bool MatchRoute(const std::string& pattern, const std::string& path) {
  // Iterative glob with backtracking to the last star.
  size_t p = 0, s = 0, star = std::string::npos, mark = 0;
  while (s < path.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = s;
    } else if (p < pattern.size() && pattern[p] == path[s]) {
      ++p;
      ++s;
    } else if (star != std::string::npos) {
      p = star + 1;
      s = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

base::Result<Fault> ParseFault(const std::string& spec) {
  Fault f;
  size_t start = 0;
  bool first = true;
  while (start <= spec.size()) {
    size_t comma = spec.find(',', start);
    std::string item = spec.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (first) {
      f.kind = item;
      first = false;
    } else {
      size_t eq = item.find('=');
      if (eq == std::string::npos) return base::errorf("fault: \"{}\" is not key=value", item);
      std::string key = item.substr(0, eq), value = item.substr(eq + 1);
      if (key == "route") {
        f.route = value;
      } else if (key == "method") {
        f.method = value;
      } else {
        int* target = key == "after"        ? &f.after
                      : key == "times"      ? &f.times
                      : key == "frames"     ? &f.frames
                      : key == "retryAfter" ? &f.retryAfter
                      : key == "delayMs"    ? &f.delayMs
                                            : nullptr;
        if (target == nullptr) return base::errorf("fault: unknown key \"{}\"", key);
        auto n = parseCount(key, value);
        if (!n.ok()) return n.error();
        *target = *n;
      }
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (!knownKind(f.kind)) return base::errorf("fault: unknown kind \"{}\" ({})", f.kind, kindList());
  return f;
}

base::Result<Fault> FaultFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::newError("fault: expected a JSON object");
  Fault f;
  try {
    f.kind = j.value("kind", std::string());
    f.route = j.value("route", std::string());
    f.method = j.value("method", std::string());
    f.after = j.value("after", 0);
    f.times = j.value("times", 0);
    f.frames = j.value("frames", 0);
    f.retryAfter = j.value("retryAfter", 0);
    f.delayMs = j.value("delayMs", 0);
  } catch (const nlohmann::json::exception& e) {
    return base::errorf("fault: {}", e.what());
  }
  if (!knownKind(f.kind)) return base::errorf("fault: unknown kind \"{}\"", f.kind);
  if (f.after < 0 || f.times < 0 || f.frames < 0 || f.retryAfter < 0 || f.delayMs < 0)
    return base::newError("fault: counts must not be negative");
  return f;
}

nlohmann::json FaultToJSON(const Fault& f) {
  return {{"kind", f.kind},   {"route", f.route},   {"method", f.method},         {"after", f.after},
          {"times", f.times}, {"frames", f.frames}, {"retryAfter", f.retryAfter}, {"delayMs", f.delayMs}};
}

void FaultTable::add(Fault f) {
  std::lock_guard lock(mu_);
  entries_.push_back({std::move(f), 0});
}

void FaultTable::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

std::optional<Fault> FaultTable::take(const std::string& method, const std::string& path, bool stream) {
  std::lock_guard lock(mu_);
  std::optional<Fault> chosen;
  for (auto& e : entries_) {
    const Fault& f = e.fault;
    if (StreamFault(f.kind) != stream) continue;
    if (!f.route.empty() && !MatchRoute(f.route, path)) continue;
    if (!f.method.empty() && f.method != method) continue;
    int index = e.seen++;
    if (index < f.after) continue;
    if (f.times > 0 && index >= f.after + f.times) continue;
    if (!chosen) chosen = f;
  }
  return chosen;
}

nlohmann::json FaultTable::list() const {
  std::lock_guard lock(mu_);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : entries_) {
    auto j = FaultToJSON(e.fault);
    j["seen"] = e.seen;
    out.push_back(j);
  }
  return out;
}

}  // namespace devplatform
