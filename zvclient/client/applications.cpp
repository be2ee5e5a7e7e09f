// Application operations: look up, list (page by page) and create.
#include "zvclient/client/client.h"
#include "zvclient/client/internal.h"
#include "zvclient/client/json_internal.h"

namespace zvclient::client {

using base::Context;
using base::Result;

namespace {

constexpr int kMaxApplicationPages = 4000;

}  // namespace

Result<client::Application> Client::Application(const Context& ctx, const std::string& app,
                                                const std::string& org) const {
  client::Application out;
  ZV_ASSIGN_OR_RETURN(std::string url, detail::appURL(BaseURL(), app));
  ZV_TRY(getJSON(ctx, url + detail::orgQuery(org), detail::into(out)));
  return out;
}

Result<std::vector<client::Application>> Client::Applications(const Context& ctx,
                                                              bool withDeployments) const {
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
      "applications: exceeded {} pages without the server reporting hasMore: false \u2014 refusing to loop "
      "forever",
      kMaxApplicationPages);
}

Result<client::Application> Client::CreateApplicationWithIsolation(const Context& ctx,
                                                                   const std::string& slug,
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

}  // namespace zvclient::client
