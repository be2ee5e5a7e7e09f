// Managed service operations.
#include "zvclient/client/client.h"
#include "zvclient/client/internal.h"
#include "zvclient/client/json_internal.h"

namespace zvclient::client {

using base::Context;
using base::Error;
using base::Result;
using base::http::QueryEscape;

Result<std::vector<Engine>> Client::ServiceEngines(const Context& ctx) const {
  std::vector<Engine> out;
  ZV_TRY(getJSON(ctx, BaseURL() + "/cli/service-engines", detail::members(std::pair{"engines", &out})));
  return out;
}

Result<std::vector<client::Service>> Client::listServices(const Context& ctx, const std::string& url,
                                                          const std::string& org) const {
  std::string u = org.empty() ? url : withQuery(url, "org=" + QueryEscape(org));
  std::vector<client::Service> out;
  ZV_TRY(getJSON(ctx, u, detail::members(std::pair{"services", &out})));
  return out;
}

Result<std::vector<client::Service>> Client::Services(const Context& ctx, const std::string& org) const {
  return listServices(ctx, BaseURL() + "/cli/services", org);
}

Result<std::vector<client::Service>> Client::RetiredServices(const Context& ctx, const std::string& org) const {
  ZV_ASSIGN_OR_RETURN(auto services, listServices(ctx, BaseURL() + "/cli/services?retired=true", org));
  // A platform that ignores retired=true answers with live services.
  for (const auto& s : services)
    if (!s.RetiredAt) return ErrRetiredServicesUnsupported;
  return services;
}

Result<client::Service> Client::Service(const Context& ctx, const std::string& slug, const std::string& org) const {
  ZV_TRY(detail::checkSegment(slug, "service name"));
  client::Service out;
  ZV_TRY(getJSON(ctx, servicePath(BaseURL(), slug, org, ""), detail::into(out)));
  return out;
}

Result<client::Service> Client::CreateService(const Context& ctx, const std::string& slug,
                                              const std::string& engine, const std::string& org) const {
  client::Service out;
  ZV_TRY(postJSON(ctx, BaseURL() + "/cli/services", {{"engine", engine}, {"organization", org}, {"slug", slug}},
                  detail::into(out)));
  return out;
}

Result<Binding> Client::BindService(const Context& ctx, const std::string& slug, const std::string& application,
                                    const std::string& org) const {
  ZV_TRY(detail::checkSegment(slug, "service name"));
  Binding out;
  ZV_TRY(postJSON(ctx, servicePath(BaseURL(), slug, org, "/bindings"), {{"application", application}},
                  detail::into(out)));
  return out;
}

Result<Unbinding> Client::UnbindService(const Context& ctx, const std::string& slug,
                                        const std::string& application, const std::string& org) const {
  ZV_TRY(detail::checkSegment(slug, "service name"));
  ZV_ASSIGN_OR_RETURN(std::string app, PathSegment(application, "application name"));
  Unbinding out;
  ZV_TRY(doRequest(ctx, detail::bareRequest("DELETE", servicePath(BaseURL(), slug, org, "/bindings/" + app)),
                   detail::into(out)));
  return out;
}

Result<Destruction> Client::DestroyService(const Context& ctx, const std::string& slug, const std::string& org,
                                           bool force) const {
  ZV_TRY(detail::checkSegment(slug, "service name"));
  std::string url = servicePath(BaseURL(), slug, org, "");
  if (force) url = withQuery(std::move(url), "force=true");
  Destruction out;
  ZV_TRY(doRequest(ctx, detail::bareRequest("DELETE", std::move(url)), detail::into(out)));
  return out;
}

Result<Restoration> Client::RestoreService(const Context& ctx, const std::string& slug,
                                           const std::string& org) const {
  ZV_TRY(detail::checkSegment(slug, "service name"));
  Restoration out;
  ZV_TRY(postJSON(ctx, servicePath(BaseURL(), slug, org, "/restore"), {}, detail::into(out)));
  return out;
}

}  // namespace zvclient::client
