// The dev platform's admin reads, compiled once: the HTTP and JSON headers stay
// out of every end-to-end test that includes platform_child.h.
#include "tests/e2e/platform_child.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace zve2e {

std::vector<Request> Platform::requests() const {
  std::vector<Request> out;
  nlohmann::json j = admin("/_admin/requests");
  if (!j.is_object() || !j["requests"].is_array()) return out;
  for (const auto& r : j["requests"])
    out.push_back({r.value("method", ""), r.value("target", ""), r.value("tokenLabel", ""), r.value("accept", ""),
                   r.value("fault", "")});
  return out;
}

std::vector<std::string> Platform::requestLines() const {
  std::vector<std::string> out;
  for (const auto& r : requests()) out.push_back(r.method + " " + r.target);
  return out;
}

nlohmann::json Platform::state() const { return admin("/_admin/state"); }

bool Platform::adminPost(const std::string& path, const std::string& jsonBody) const {
  httplib::Client c(url_);
  c.set_read_timeout(10);
  auto r = c.Post(path, jsonBody, "application/json");
  if (!r || r->status / 100 != 2) {
    ADD_FAILURE() << "POST " << url_ << path << " failed";
    return false;
  }
  return true;
}

void Platform::creditAll() const {
  const nlohmann::json s = state();
  if (!s.is_object() || !s.contains("organizations")) return;
  for (const auto& o : s["organizations"]) {
    const nlohmann::json body = {{"organization", o.value("slug", "")}, {"balanceCents", 10000}};
    adminPost("/_admin/credit", body.dump());
  }
}

nlohmann::json Platform::admin(const std::string& path) const {
  httplib::Client c(url_);
  c.set_read_timeout(10);
  auto r = c.Get(path);
  // A silent failure here would make "no requests" assertions pass vacuously.
  if (!r || r->status != 200) {
    ADD_FAILURE() << "GET " << url_ << path << " failed";
    return nullptr;
  }
  return nlohmann::json::parse(r->body, nullptr, false);
}

}  // namespace zve2e
