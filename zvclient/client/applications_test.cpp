#include <gtest/gtest.h>

#include "zvclient/client/client.h"
#include "zvclient/client/request_case.h"
#include "zvclient/client/test_server.h"

namespace zvclient::client {
namespace {

using base::Context;
using testing::FakePlatform;
using testing::op;
using testing::RequestCase;
using testing::RequestCaseName;

const Context kCtx;

class ApplicationRequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(ApplicationRequestTest, SendsExactRequest) { ExpectExactRequest(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Applications, ApplicationRequestTest,
    ::testing::Values(
        RequestCase{"Application", op([](const Client& c) { return c.Application(kCtx, "web", ""); }), "GET",
                    "/cli/applications/web", "", ""},
        RequestCase{"ApplicationOrgEscaped",
                    op([](const Client& c) { return c.Application(kCtx, "my app/x", "acme co&"); }), "GET",
                    "/cli/applications/my%20app%2Fx?org=acme+co%26", "", ""},
        RequestCase{"CreateApplication",
                    op([](const Client& c) { return c.CreateApplication(kCtx, "web", "Web <1>", "acme"); }),
                    "POST", "/cli/applications",
                    R"({"name":"Web \u003c1\u003e","organization":"acme","slug":"web"})", "application/json"},
        RequestCase{"CreateApplicationWithIsolation", op([](const Client& c) {
                      return c.CreateApplicationWithIsolation(kCtx, "web", "Web", "", "strict");
                    }),
                    "POST", "/cli/applications",
                    R"({"isolationLevel":"strict","name":"Web","organization":"","slug":"web"})",
                    "application/json"}),
    RequestCaseName);

TEST(ApplicationAnswerTest, ApplicationDecodes) {
  FakePlatform p;
  p.on("GET /cli/applications/web", 200, R"({
    "slug":"web","name":"Web","organization":"acme","isolationLevel":"strict","currentSequence":7,
    "url":"https://app","protection":{"mode":"basic","hasCredential":true},
    "deployments":[{"id":"d1","name":"prod","status":"running","sequence":7,"statusReason":"ok",
                    "running":true,"activatable":false,"failure":{"reference":"F1","url":"https://f"}},
                   {"id":"d2","name":"Staging","status":"built"}]})");
  auto a = p.client().Application(Context(), "web", "");
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->Slug, "web");
  EXPECT_EQ(a->CurrentSeq, 7);
  EXPECT_EQ(a->Protection.Mode, "basic");
  EXPECT_TRUE(a->Protection.HasCredential);
  ASSERT_EQ(a->Deployments.size(), 2u);
  EXPECT_EQ(a->Deployments[0].Failure, (Failure{"F1", "https://f"}));
  EXPECT_FALSE(a->Deployments[1].Failure);
  EXPECT_EQ(a->DeploymentNames(), (std::vector<std::string>{"prod", "Staging"}));
  EXPECT_TRUE(a->HasDeployment("Staging"));
  EXPECT_FALSE(a->HasDeployment("staging"));
}

TEST(ApplicationAnswerTest, MissingCurrentSequenceIsAbsent) {
  FakePlatform p;
  p.on("GET /cli/applications/web", 200, R"({"slug":"web","currentSequence":null})");
  auto a = p.client().Application(Context(), "web", "");
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE(a->CurrentSeq.has_value());
}

TEST(ApplicationsPagingTest, OnePageWhenNoMore) {
  FakePlatform p;
  p.on("GET /cli/applications", 200, R"({"applications":[{"slug":"a"}],"hasMore":false})");
  auto apps = p.client().Applications(Context(), false);
  ASSERT_TRUE(apps.ok()) << apps.error().message();
  EXPECT_EQ(apps->size(), 1u);
  ASSERT_EQ(p.count(), 1u);
  EXPECT_EQ(p.last().target, "/cli/applications");
}

TEST(ApplicationsPagingTest, DeploymentsOnEveryPageAndPageFromTwo) {
  FakePlatform p;
  p.on("GET /cli/applications?deployments=1", 200, R"({"applications":[{"slug":"a"}],"hasMore":true})");
  p.on("GET /cli/applications?deployments=1&page=2", 200,
       R"({"applications":[{"slug":"b"}],"hasMore":true})");
  p.on("GET /cli/applications?deployments=1&page=3", 200, R"({"applications":[{"slug":"c"}]})");
  auto apps = p.client().Applications(Context(), true);
  ASSERT_TRUE(apps.ok()) << apps.error().message();
  ASSERT_EQ(apps->size(), 3u);
  EXPECT_EQ((*apps)[2].Slug, "c");
  auto reqs = p.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/cli/applications?deployments=1");
  EXPECT_EQ(reqs[1].target, "/cli/applications?deployments=1&page=2");
  EXPECT_EQ(reqs[2].target, "/cli/applications?deployments=1&page=3");
}

TEST(ApplicationsPagingTest, ErrorOnAPageReturnsNothing) {
  FakePlatform p;
  p.on("GET /cli/applications", 200, R"({"applications":[{"slug":"a"}],"hasMore":true})");
  p.on("GET /cli/applications?page=2", 500, R"({"error":"boom"})");
  auto apps = p.client().Applications(Context(), false);
  ASSERT_FALSE(apps.ok());
  EXPECT_EQ(apps.error().message(), "boom");
}

TEST(ApplicationsPagingTest, RefusesToLoopForever) {
  FakePlatform p;
  p.on("GET /cli/applications", 200, R"({"applications":[],"hasMore":true})");
  for (int i = 2; i <= 4000; ++i)
    p.on("GET /cli/applications?page=" + std::to_string(i), 200, R"({"applications":[],"hasMore":true})");
  auto apps = p.client().Applications(Context(), false);
  ASSERT_FALSE(apps.ok());
  EXPECT_EQ(
      apps.error().message(),
      "applications: exceeded 4000 pages without the server reporting hasMore: false \u2014 refusing to loop "
      "forever");
  EXPECT_EQ(p.count(), 4000u);
}

}  // namespace
}  // namespace zvclient::client
