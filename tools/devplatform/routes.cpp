#include "tools/devplatform/routes.h"

namespace devplatform {

namespace {

using I = Server::Impl;
constexpr Access kToken = Access::token;
constexpr Access kOpen = Access::open;

std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

bool matches(const std::vector<std::string>& pattern, const std::vector<std::string>& seg,
             std::vector<std::string>& args) {
  args.clear();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == "*" && i + 1 == pattern.size()) {
      std::string rest;
      for (size_t k = i; k < seg.size(); ++k) rest += (k > i ? "/" : "") + seg[k];
      args.push_back(rest);
      return true;
    }
    if (i >= seg.size()) return false;
    if (pattern[i] == "{}")
      args.push_back(seg[i]);
    else if (pattern[i] != seg[i])
      return false;
  }
  return pattern.size() == seg.size();
}

}  // namespace

const std::vector<Route>& Routes() {
  static const std::vector<Route> kRoutes = {
      // Account and organizations.
      {"GET", "/cli/me", kToken, false, &I::me},
      {"GET", "/cli/organizations", kToken, false, &I::organizations},
      {"GET", "/cli/organizations/{}/credit", kToken, false, &I::credit},
      {"GET", "/cli/organizations/{}/limits", kToken, false, &I::limits},
      // Applications, deployments and revisions.
      {"GET", "/cli/applications", kToken, false, &I::listApplications},
      {"POST", "/cli/applications", kToken, false, &I::createApplication},
      {"GET", "/cli/applications/{}", kToken, false, &I::getApplication},
      {"GET", "/cli/applications/{}/deployments/{}", kToken, false, &I::getRevision},
      {"POST", "/cli/applications/{}/deployments/{}/cancel", kToken, false, &I::cancelRevision},
      {"POST", "/cli/applications/{}/deployments/{}/detach", kToken, false, &I::detachRevision},
      {"POST", "/cli/applications/{}/deployments/{}/activate", kToken, false, &I::activateDeployment},
      {"POST", "/cli/applications/{}/deployments/{}/stop", kToken, false, &I::stopDeployment},
      {"PATCH", "/cli/applications/{}/deployments/{}/protection", kToken, false, &I::setProtection},
      {"GET", "/cli/applications/{}/deployments/{}/progress", kToken, false, &I::progress},
      {"GET", "/cli/applications/{}/services/{}/logs", kToken, false, &I::logs},
      {"POST", "/applications/{}/bundle", kToken, true, &I::upload},
      // Managed services.
      {"GET", "/cli/service-engines", kToken, false, &I::engines},
      {"GET", "/cli/services", kToken, false, &I::listServices},
      {"POST", "/cli/services", kToken, false, &I::createService},
      {"GET", "/cli/services/{}", kToken, false, &I::getService},
      {"DELETE", "/cli/services/{}", kToken, false, &I::destroyService},
      {"POST", "/cli/services/{}/restore", kToken, false, &I::restoreService},
      {"POST", "/cli/services/{}/bindings", kToken, false, &I::bindService},
      {"DELETE", "/cli/services/{}/bindings/{}", kToken, false, &I::unbindService},
      // Tokens.
      {"GET", "/cli/tokens", kToken, false, &I::listTokens},
      {"POST", "/cli/tokens", kToken, false, &I::mintToken},
      {"DELETE", "/cli/tokens/{}", kToken, false, &I::revokeToken},
      // Device login: no token.
      {"POST", "/cli/auth/device", kOpen, false, &I::beginDevice},
      {"POST", "/cli/auth/token", kOpen, false, &I::pollDevice},
      // Pages and install files.
      {"GET", "/", kOpen, false, &I::home},
      {"GET", "/device", kOpen, false, &I::devicePage},
      {"POST", "/device", kOpen, false, &I::deviceDecision},
      {"GET", "/apps/*", kOpen, false, &I::applicationPage},
      {"GET", "/failures/*", kOpen, false, &I::failurePage},
      {"GET", "/billing/*", kOpen, false, &I::billingPage},
      {"GET", "/install/{}", kOpen, false, &I::installManifest},
      {"GET", "/install/files/{}/{}", kOpen, false, &I::installFile},
      // Admin: loopback only, no token.
      {"GET", "/_admin/faults", kOpen, false, &I::listFaults},
      {"POST", "/_admin/faults", kOpen, false, &I::addFault},
      {"DELETE", "/_admin/faults", kOpen, false, &I::clearFaults},
      {"POST", "/_admin/device", kOpen, false, &I::adminDevice},
      {"POST", "/_admin/outcome", kOpen, false, &I::adminOutcome},
      {"POST", "/_admin/credit", kOpen, false, &I::adminCredit},
      {"GET", "/_admin/requests", kOpen, false, &I::adminRequests},
      {"DELETE", "/_admin/requests", kOpen, false, &I::adminClearRequests},
      {"GET", "/_admin/state", kOpen, false, &I::adminState},
  };
  return kRoutes;
}

std::vector<std::string> PathSegments(const std::string& target) {
  std::vector<std::string> seg = split(target.substr(0, target.find('?')));
  for (auto& s : seg) s = httplib::detail::decode_url(s, false);
  return seg;
}

const Route* FindRoute(const std::string& method, const std::string& target, std::vector<std::string>& args) {
  // Patterns are split once; the table does not change.
  static const std::vector<std::vector<std::string>> kPatterns = [] {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : Routes()) out.push_back(split(r.pattern));
    return out;
  }();
  const std::string& m = method == "HEAD" ? std::string("GET") : method;
  const std::vector<std::string> seg = PathSegments(target);
  const auto& routes = Routes();
  for (size_t i = 0; i < routes.size(); ++i)
    if (m == routes[i].method && matches(kPatterns[i], seg, args)) return &routes[i];
  args.clear();
  return nullptr;
}

}  // namespace devplatform
