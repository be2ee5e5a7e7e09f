// Account, application and deployment operations.
#include <fmt/format.h>

#include "zvclient/client/client.h"
#include "zvclient/client/internal.h"
#include "zvclient/client/json_internal.h"

namespace zvclient::client {

using base::Context;
using base::Error;
using base::Result;
using base::http::QueryEscape;

namespace {

constexpr int kMaxApplicationPages = 4000;

std::string orgQuery(const std::string& org) { return org.empty() ? "" : "?org=" + QueryEscape(org); }

Result<std::string> appPath(const std::string& base, const std::string& app) {
  ZV_ASSIGN_OR_RETURN(std::string seg, PathSegment(app, "application name"));
  return base + "/cli/applications/" + seg;
}

// .../applications/{app}/deployments/{name}{suffix}[?org]; what says what name is.
Result<std::string> deploymentPath(const std::string& base, const std::string& app, const std::string& name,
                                   std::string_view what, std::string_view suffix, const std::string& org) {
  ZV_ASSIGN_OR_RETURN(std::string at, appPath(base, app));
  ZV_ASSIGN_OR_RETURN(std::string seg, PathSegment(name, what));
  return at + "/deployments/" + seg + std::string(suffix) + orgQuery(org);
}

Result<std::string> orgPath(const std::string& base, const std::string& org, std::string_view suffix) {
  ZV_ASSIGN_OR_RETURN(std::string seg, PathSegment(org, "organization name"));
  return base + "/cli/organizations/" + seg + std::string(suffix);
}

}  // namespace

Result<Identity> Client::Me(const Context& ctx) const {
  Identity out;
  ZV_TRY(getJSON(ctx, BaseURL() + "/cli/me", detail::into(out)));
  return out;
}

Result<std::vector<client::Organization>> Client::Organizations(const Context& ctx) const {
  std::vector<client::Organization> out;
  ZV_TRY(getJSON(ctx, BaseURL() + "/cli/organizations", detail::members(std::pair{"organizations", &out})));
  return out;
}

Result<client::Application> Client::Application(const Context& ctx, const std::string& app,
                                                const std::string& org) const {
  client::Application out;
  ZV_ASSIGN_OR_RETURN(std::string url, appPath(BaseURL(), app));
  ZV_TRY(getJSON(ctx, url + orgQuery(org), detail::into(out)));
  return out;
}

Result<std::vector<client::Application>> Client::Applications(const Context& ctx, bool withDeployments) const {
  std::vector<client::Application> all;
  for (int page = 1; page <= kMaxApplicationPages; ++page) {
    std::vector<std::pair<std::string, std::string>> q;
    if (withDeployments) q.emplace_back("deployments", "1");
    if (page >= 2) q.emplace_back("page", std::to_string(page));
    std::string url = BaseURL() + "/cli/applications";
    if (!q.empty()) {
      url += '?';
      url += base::http::EncodeQuery(q);
    }
    std::vector<client::Application> apps;
    bool hasMore = false;
    auto decode = detail::members(std::pair{"applications", &apps}, std::pair{"hasMore", &hasMore});
    ZV_TRY(getJSON(ctx, url, decode));
    for (auto& a : apps) all.push_back(std::move(a));
    if (!hasMore) return all;
  }
  return base::errorf(
      "applications: exceeded {} pages without the server reporting hasMore: false \u2014 refusing to loop forever",
      kMaxApplicationPages);
}

Result<client::Application> Client::CreateApplicationWithIsolation(const Context& ctx, const std::string& slug,
                                                                   const std::string& name,
                                                                   const std::string& org,
                                                                   const std::string& isolation) const {
  std::map<std::string, std::string> fields{{"slug", slug}, {"name", name}, {"organization", org}};
  if (!isolation.empty()) fields["isolationLevel"] = isolation;
  client::Application out;
  ZV_TRY(postJSON(ctx, BaseURL() + "/cli/applications", fields, detail::into(out)));
  return out;
}

Result<client::Application> Client::CreateApplication(const Context& ctx, const std::string& slug,
                                                      const std::string& name, const std::string& org) const {
  return CreateApplicationWithIsolation(ctx, slug, name, org, "");
}

Result<client::Revision> Client::Revision(const Context& ctx, const std::string& app, const std::string& revision,
                                          const std::string& org) const {
  client::Revision out;
  ZV_ASSIGN_OR_RETURN(std::string url, deploymentPath(BaseURL(), app, revision, "revision id", "", org));
  ZV_TRY(getJSON(ctx, url, detail::into(out)));
  return out;
}

Result<Cancellation> Client::CancelDeployment(const Context& ctx, const std::string& app,
                                              const std::string& revision, const std::string& org) const {
  Cancellation out;
  ZV_ASSIGN_OR_RETURN(std::string url,
                      deploymentPath(BaseURL(), app, revision, "revision id", "/cancel", org));
  ZV_TRY(doRequest(ctx, detail::bareRequest("POST", std::move(url)), detail::into(out)));
  return out;
}

Result<Detachment> Client::DetachDeployment(const Context& ctx, const std::string& app,
                                            const std::string& revision, const std::string& org) const {
  Detachment out;
  ZV_ASSIGN_OR_RETURN(std::string url,
                      deploymentPath(BaseURL(), app, revision, "revision id", "/detach", org));
  ZV_TRY(doRequest(ctx, detail::bareRequest("POST", std::move(url)), detail::into(out)));
  return out;
}

Result<Activation> Client::Activate(const Context& ctx, const std::string& app, const std::string& deployment,
                                    const std::string& org) const {
  Activation out;
  ZV_ASSIGN_OR_RETURN(std::string url,
                      deploymentPath(BaseURL(), app, deployment, "deployment name", "/activate", org));
  ZV_TRY(doRequest(ctx, detail::bareRequest("POST", std::move(url)), detail::into(out)));
  return out;
}

Result<Teardown> Client::Stop(const Context& ctx, const std::string& app, const std::string& deployment,
                              const std::string& org) const {
  Teardown out;
  ZV_ASSIGN_OR_RETURN(std::string url,
                      deploymentPath(BaseURL(), app, deployment, "deployment name", "/stop", org));
  ZV_TRY(doRequest(ctx, detail::bareRequest("POST", std::move(url)), detail::into(out)));
  return out;
}

Result<std::pair<client::Protection, std::string>> Client::UpdateDeploymentProtection(
    const Context& ctx, const std::string& app, const std::string& deployment, const std::string& org,
    const std::string& mode, const std::string& username, const std::string& password) const {
  detail::ObjectWriter w;
  w.str("mode", mode);
  if (!username.empty()) w.str("username", username);
  if (!password.empty()) w.str("password", password);
  ZV_ASSIGN_OR_RETURN(std::string url,
                      deploymentPath(BaseURL(), app, deployment, "deployment name", "/protection", org));
  base::http::Request req;
  req.method = "PATCH";
  req.url = std::move(url);
  req.body = w.done();
  req.sendBody = true;
  req.headers.set("Content-Type", "application/json");
  client::Protection protection;
  std::string gateToken;
  auto decode = detail::members(std::pair{"accessGateToken", &gateToken}, std::pair{"protection", &protection});
  ZV_TRY(doRequest(ctx, std::move(req), decode));
  return std::make_pair(protection, gateToken);
}

Result<client::Credit> Client::Credit(const Context& ctx, const std::string& org, int hours) const {
  ZV_ASSIGN_OR_RETURN(std::string url, orgPath(BaseURL(), org, "/credit"));
  if (hours > 0) url += "?hours=" + std::to_string(hours);
  client::Credit out;
  ZV_TRY(getJSON(ctx, url, detail::into(out)));
  return out;
}

Result<client::Limits> Client::Limits(const Context& ctx, const std::string& org) const {
  client::Limits out;
  ZV_ASSIGN_OR_RETURN(std::string url, orgPath(BaseURL(), org, "/limits"));
  ZV_TRY(getJSON(ctx, url, detail::into(out)));
  return out;
}

}  // namespace zvclient::client
