// The dev platform child itself: what the end-to-end tests read back from it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/platform_child.h"

namespace {

using zve2e::Platform;

TEST(PlatformChild, StateAndRequestsReadBack) {
  Platform p(
      R"({"identity":{"username":"ada"},"organizations":[{"slug":"acme","name":"Acme","role":"owner"}],)"
      R"("applications":[{"slug":"shop","name":"Shop","organization":"acme"}],)"
      R"("services":[],"engines":[],"tokens":[]})");
  ASSERT_FALSE(p.url().empty());
  EXPECT_TRUE(p.requests().empty());
  auto st = p.state();
  ASSERT_TRUE(st.is_object());
  ASSERT_EQ(st["applications"].size(), 1u);
  EXPECT_EQ(st["applications"][0]["slug"], "shop");
  EXPECT_EQ(st["organizations"][0]["slug"], "acme");

  auto r = zve2e::runZv(p, {"apps"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto got = p.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, "/cli/organizations");
  EXPECT_EQ(got[0].tokenLabel, zve2e::kTokenLabel);
  EXPECT_EQ(got[0].accept, "application/json");
  EXPECT_EQ(got[0].fault, "");
  EXPECT_EQ(p.requestLines(),
            (std::vector<std::string>{"GET /cli/organizations", "GET /cli/applications?deployments=1"}));
}

TEST(PlatformChild, FaultsShowInTheRequests) {
  Platform p("", {"unavailable,route=/cli/organizations,times=1"});
  auto r = zve2e::runZv(p, {"apps"});
  EXPECT_EQ(r.status, 1);
  auto got = p.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/cli/organizations");
  EXPECT_EQ(got[0].fault, "unavailable");
}

}  // namespace
