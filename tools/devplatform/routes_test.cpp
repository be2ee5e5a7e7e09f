#include "tools/devplatform/routes.h"

#include <gtest/gtest.h>

namespace devplatform {
namespace {

struct RouteCase {
  const char* method;
  const char* target;
  const char* pattern;  // nullptr: no route
  std::vector<std::string> args;
};

TEST(FindRoute, MatchesTheRawTargetDecodedPerSegment) {
  const RouteCase cases[] = {
      {"GET", "/cli/me", "/cli/me", {}},
      {"GET", "/cli/me/", "/cli/me", {}},
      {"HEAD", "/cli/me", "/cli/me", {}},
      {"GET", "/cli/me?x=1", "/cli/me", {}},
      {"POST", "/cli/me", nullptr, {}},
      {"GET", "/cli/organizations/acme/credit?hours=5", "/cli/organizations/{}/credit", {"acme"}},
      {"GET", "/cli/applications/we%2Fb", "/cli/applications/{}", {"we/b"}},
      {"GET",
       "/cli/applications/my%20app/deployments/rev_1",
       "/cli/applications/{}/deployments/{}",
       {"my app", "rev_1"}},
      {"POST",
       "/cli/applications/web/deployments/main/cancel",
       "/cli/applications/{}/deployments/{}/cancel",
       {"web", "main"}},
      {"GET", "/cli/applications/web/deployments/main/cancel", nullptr, {}},
      {"GET",
       "/cli/applications/web/deployments/r/progress",
       "/cli/applications/{}/deployments/{}/progress",
       {"web", "r"}},
      {"POST", "/applications/a%2Fb/bundle?org=ada", "/applications/{}/bundle", {"a/b"}},
      {"POST", "/applications/a/b/bundle", nullptr, {}},
      {"DELETE", "/cli/services/db/bindings/my%2Fapp", "/cli/services/{}/bindings/{}", {"db", "my/app"}},
      {"DELETE", "/cli/tokens/t%2F1", "/cli/tokens/{}", {"t/1"}},
      {"GET", "/", "/", {}},
      {"GET", "/apps", "/apps/*", {""}},
      {"GET", "/apps/ada/web/main", "/apps/*", {"ada/web/main"}},
      {"GET", "/install/stable.json", "/install/{}", {"stable.json"}},
      {"GET", "/install/files/stable/zv.tar.gz", "/install/files/{}/{}", {"stable", "zv.tar.gz"}},
      {"GET", "/cli", nullptr, {}},
      {"GET", "/cli/nothing-here", nullptr, {}},
      {"GET", "/_admin/requests", "/_admin/requests", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"left over"};
    const Route* r = FindRoute(c.method, c.target, args);
    if (c.pattern == nullptr) {
      EXPECT_EQ(r, nullptr) << c.method << " " << c.target << " -> " << (r ? r->pattern : "");
      EXPECT_TRUE(args.empty()) << c.target;
      continue;
    }
    ASSERT_NE(r, nullptr) << c.method << " " << c.target;
    EXPECT_STREQ(r->pattern, c.pattern) << c.method << " " << c.target;
    EXPECT_EQ(args, c.args) << c.method << " " << c.target;
  }
}

TEST(Routes, EachMethodAndPatternOnce) {
  const auto& routes = Routes();
  for (size_t i = 0; i < routes.size(); ++i)
    for (size_t k = i + 1; k < routes.size(); ++k)
      EXPECT_FALSE(std::string(routes[i].method) == routes[k].method &&
                   std::string(routes[i].pattern) == routes[k].pattern)
          << routes[i].method << " " << routes[i].pattern;
}

}  // namespace
}  // namespace devplatform
