// Deployment operations on an application: a revision's state, cancel, detach,
// activate, stop, and the access protection.
#include "zvclient/client/client.h"
#include "zvclient/client/internal.h"
#include "zvclient/client/json_internal.h"

namespace zvclient::client {

using base::Context;
using base::Result;

Result<client::Revision> Client::Revision(const Context& ctx, const std::string& app,
                                          const std::string& revision, const std::string& org) const {
  client::Revision out;
  ZV_ASSIGN_OR_RETURN(std::string url, detail::deploymentURL(BaseURL(), app, revision, "revision id", "", org));
  ZV_TRY(getJSON(ctx, url, detail::into(out)));
  return out;
}

Result<Cancellation> Client::CancelDeployment(const Context& ctx, const std::string& app,
                                              const std::string& revision, const std::string& org) const {
  Cancellation out;
  ZV_ASSIGN_OR_RETURN(std::string url,
                      detail::deploymentURL(BaseURL(), app, revision, "revision id", "/cancel", org));
  ZV_TRY(doRequest(ctx, detail::bareRequest("POST", std::move(url)), detail::into(out)));
  return out;
}

Result<Detachment> Client::DetachDeployment(const Context& ctx, const std::string& app,
                                            const std::string& revision, const std::string& org) const {
  Detachment out;
  ZV_ASSIGN_OR_RETURN(std::string url,
                      detail::deploymentURL(BaseURL(), app, revision, "revision id", "/detach", org));
  ZV_TRY(doRequest(ctx, detail::bareRequest("POST", std::move(url)), detail::into(out)));
  return out;
}

Result<Activation> Client::Activate(const Context& ctx, const std::string& app, const std::string& deployment,
                                    const std::string& org) const {
  Activation out;
  ZV_ASSIGN_OR_RETURN(std::string url,
                      detail::deploymentURL(BaseURL(), app, deployment, "deployment name", "/activate", org));
  ZV_TRY(doRequest(ctx, detail::bareRequest("POST", std::move(url)), detail::into(out)));
  return out;
}

Result<Teardown> Client::Stop(const Context& ctx, const std::string& app, const std::string& deployment,
                              const std::string& org) const {
  Teardown out;
  ZV_ASSIGN_OR_RETURN(std::string url,
                      detail::deploymentURL(BaseURL(), app, deployment, "deployment name", "/stop", org));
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
                      detail::deploymentURL(BaseURL(), app, deployment, "deployment name", "/protection", org));
  base::http::Request req;
  req.method = "PATCH";
  req.url = std::move(url);
  req.body = w.done();
  req.sendBody = true;
  req.headers.set("Content-Type", "application/json");
  client::Protection protection;
  std::string gateToken;
  auto decode =
      detail::members(std::pair{"accessGateToken", &gateToken}, std::pair{"protection", &protection});
  ZV_TRY(doRequest(ctx, std::move(req), decode));
  return std::make_pair(protection, gateToken);
}

}  // namespace zvclient::client
