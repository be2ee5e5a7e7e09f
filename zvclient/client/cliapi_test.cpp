#include <gtest/gtest.h>

#include "zvclient/client/client.h"
#include "zvclient/client/test_server.h"

namespace zvclient::client {
namespace {

using base::Context;
using testing::FakePlatform;

// Each operation's exact request: method, target and body.
struct RequestCase {
  const char* name;
  std::function<base::Error(const Client&)> call;
  std::string method, target, body;
  std::string contentType;  // "" when none is sent
};

class CliRequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(CliRequestTest, SendsExactRequest) {
  const RequestCase& c = GetParam();
  FakePlatform p;
  p.on(c.method + " " + c.target, 200, "{}");
  base::Error err = c.call(p.client());
  EXPECT_FALSE(err) << err.message();
  auto r = p.last();
  EXPECT_EQ(r.method, c.method);
  EXPECT_EQ(r.target, c.target);
  EXPECT_EQ(r.body, c.body);
  EXPECT_EQ(r.header("Content-Type"), c.contentType);
  EXPECT_EQ(r.header("Authorization"), "Bearer tok-secret-123");
  EXPECT_EQ(r.header("Accept"), "application/json");
}

template <class F>
std::function<base::Error(const Client&)> op(F f) {
  return [f](const Client& c) { return f(c).error(); };
}

const Context kCtx;

INSTANTIATE_TEST_SUITE_P(
    Operations, CliRequestTest,
    ::testing::Values(
        RequestCase{"Me", op([](const Client& c) { return c.Me(kCtx); }), "GET", "/cli/me", "", ""},
        RequestCase{"Organizations", op([](const Client& c) { return c.Organizations(kCtx); }), "GET",
                    "/cli/organizations", "", ""},
        RequestCase{"Application", op([](const Client& c) { return c.Application(kCtx, "web", ""); }), "GET",
                    "/cli/applications/web", "", ""},
        RequestCase{"ApplicationOrgEscaped",
                    op([](const Client& c) { return c.Application(kCtx, "my app/x", "acme co&"); }), "GET",
                    "/cli/applications/my%20app%2Fx?org=acme+co%26", "", ""},
        RequestCase{"CreateApplication",
                    op([](const Client& c) { return c.CreateApplication(kCtx, "web", "Web <1>", "acme"); }), "POST",
                    "/cli/applications", R"({"name":"Web \u003c1\u003e","organization":"acme","slug":"web"})",
                    "application/json"},
        RequestCase{"CreateApplicationWithIsolation", op([](const Client& c) {
                      return c.CreateApplicationWithIsolation(kCtx, "web", "Web", "", "strict");
                    }),
                    "POST", "/cli/applications",
                    R"({"isolationLevel":"strict","name":"Web","organization":"","slug":"web"})", "application/json"},
        RequestCase{"Revision", op([](const Client& c) { return c.Revision(kCtx, "web", "rev 1", "acme"); }), "GET",
                    "/cli/applications/web/deployments/rev%201?org=acme", "", ""},
        RequestCase{"CancelDeployment",
                    op([](const Client& c) { return c.CancelDeployment(kCtx, "web", "r1", ""); }), "POST",
                    "/cli/applications/web/deployments/r1/cancel", "", ""},
        RequestCase{"DetachDeployment",
                    op([](const Client& c) { return c.DetachDeployment(kCtx, "web", "r1", "o"); }), "POST",
                    "/cli/applications/web/deployments/r1/detach?org=o", "", ""},
        RequestCase{"Activate", op([](const Client& c) { return c.Activate(kCtx, "web", "prod/eu", ""); }), "POST",
                    "/cli/applications/web/deployments/prod%2Feu/activate", "", ""},
        RequestCase{"Stop", op([](const Client& c) { return c.Stop(kCtx, "web", "prod", "o"); }), "POST",
                    "/cli/applications/web/deployments/prod/stop?org=o", "", ""},
        RequestCase{"ProtectionModeOnly", op([](const Client& c) {
                      return c.UpdateDeploymentProtection(kCtx, "web", "prod", "", "public", "", "");
                    }),
                    "PATCH", "/cli/applications/web/deployments/prod/protection", R"({"mode":"public"})",
                    "application/json"},
        RequestCase{"ProtectionFull", op([](const Client& c) {
                      return c.UpdateDeploymentProtection(kCtx, "web", "prod", "o", "basic", "u", "p\"w");
                    }),
                    "PATCH", "/cli/applications/web/deployments/prod/protection?org=o",
                    R"({"mode":"basic","username":"u","password":"p\"w"})", "application/json"},
        RequestCase{"CreditNoHours", op([](const Client& c) { return c.Credit(kCtx, "acme", 0); }), "GET",
                    "/cli/organizations/acme/credit", "", ""},
        RequestCase{"CreditHours", op([](const Client& c) { return c.Credit(kCtx, "acme", 24); }), "GET",
                    "/cli/organizations/acme/credit?hours=24", "", ""},
        RequestCase{"Limits", op([](const Client& c) { return c.Limits(kCtx, "a b"); }), "GET",
                    "/cli/organizations/a%20b/limits", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CliAnswerTest, ApplicationDecodes) {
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

TEST(CliAnswerTest, MissingCurrentSequenceIsAbsent) {
  FakePlatform p;
  p.on("GET /cli/applications/web", 200, R"({"slug":"web","currentSequence":null})");
  auto a = p.client().Application(Context(), "web", "");
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE(a->CurrentSeq.has_value());
}

TEST(CliAnswerTest, OrganizationsList) {
  FakePlatform p;
  p.on("GET /cli/organizations", 200,
       R"({"organizations":[{"slug":"a","name":"A","role":"owner","canCreateApplications":true},{"slug":"b"}]})");
  auto o = p.client().Organizations(Context());
  ASSERT_TRUE(o.ok());
  ASSERT_EQ(o->size(), 2u);
  EXPECT_TRUE((*o)[0].CanCreate);
  EXPECT_EQ((*o)[1].Slug, "b");
}

TEST(CliAnswerTest, RecordsOfDeploymentOperations) {
  FakePlatform p;
  p.on("POST /cli/applications/w/deployments/r/cancel", 200,
       R"({"id":"r","sequence":3,"status":"cancelled","statusReason":"by user"})");
  p.on("POST /cli/applications/w/deployments/r/detach", 200, R"({"id":"r","sequence":3,"detached":true})");
  p.on("POST /cli/applications/w/deployments/d/activate", 200,
       R"({"name":"d","id":"r","sequence":3,"status":"deploying"})");
  p.on("POST /cli/applications/w/deployments/d/stop", 200,
       R"({"name":"d","revisions":[{"id":"r1","sequence":1},{"id":"r2","sequence":2}]})");
  p.on("GET /cli/applications/w/deployments/r", 200,
       R"({"id":"r","name":"d","sequence":3,"status":"failed","statusReason":"x","running":false,"url":"u","failure":{"reference":"E1"}})");
  p.on("PATCH /cli/applications/w/deployments/d/protection", 200,
       R"({"accessGateToken":"gate","protection":{"mode":"basic","hasCredential":true}})");
  auto c = p.client();
  auto cancel = c.CancelDeployment(Context(), "w", "r", "");
  ASSERT_TRUE(cancel.ok());
  EXPECT_EQ(cancel->Status, DeploymentStatus("cancelled"));
  EXPECT_EQ(cancel->StatusReason, "by user");
  auto detach = c.DetachDeployment(Context(), "w", "r", "");
  ASSERT_TRUE(detach.ok());
  EXPECT_TRUE(detach->Detached);
  auto act = c.Activate(Context(), "w", "d", "");
  ASSERT_TRUE(act.ok());
  EXPECT_EQ(act->Status.str(), "deploying");
  auto stop = c.Stop(Context(), "w", "d", "");
  ASSERT_TRUE(stop.ok());
  ASSERT_EQ(stop->Revisions.size(), 2u);
  EXPECT_EQ(stop->Revisions[1].ID, "r2");
  auto rev = c.Revision(Context(), "w", "r", "");
  ASSERT_TRUE(rev.ok());
  EXPECT_EQ(rev->Failure->Reference, "E1");
  EXPECT_TRUE(rev->Status.Terminal());
  auto prot = c.UpdateDeploymentProtection(Context(), "w", "d", "", "basic", "u", "p");
  ASSERT_TRUE(prot.ok());
  EXPECT_EQ(prot->second, "gate");
  EXPECT_TRUE(prot->first.HasCredential);
}

TEST(CliAnswerTest, CreditAndLimits) {
  FakePlatform p;
  p.on("GET /cli/organizations/acme/credit", 200,
       R"({"organization":"acme","balanceCents":500,"allowsNegativeBalance":true,"warning":"low",
           "debits":[{"hour":"h1","amountCents":-30},{"hour":"h2","amountCents":-10},{"hour":"h3","amountCents":0},{"hour":"h4","amountCents":20}]})");
  p.on("GET /cli/organizations/acme/limits", 200,
       R"({"organization":"acme","tier":"t1","tierLabel":"Tier 1","tierDescription":"d",
           "ceilings":{"containers":5,"memoryBytes":null},"usage":{"containers":2,"memoryBytes":10,"cpuNanos":3},
           "capabilities":{"ownSwarm":true,"registryAccess":false,"unscrutinizedImages":true},"supportUrl":"s"})");
  auto c = p.client();
  auto credit = c.Credit(Context(), "acme", 0);
  ASSERT_TRUE(credit.ok());
  EXPECT_DOUBLE_EQ(credit->BurnCentsPerHour(), 10.0);
  ASSERT_TRUE(credit->Runway());
  EXPECT_EQ(*credit->Runway(), std::chrono::hours(50));
  EXPECT_TRUE(credit->AllowsNegativeBalance);
  auto limits = c.Limits(Context(), "acme");
  ASSERT_TRUE(limits.ok());
  EXPECT_EQ(limits->Ceilings.Containers, 5);
  EXPECT_FALSE(limits->Ceilings.MemoryBytes);
  EXPECT_FALSE(limits->Ceilings.CPUNanos);
  EXPECT_EQ(limits->Usage.CPUNanos, 3);
  EXPECT_TRUE(limits->Capabilities.UnscrutinizedImages);
  EXPECT_EQ(limits->SupportURL, "s");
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
  p.on("GET /cli/applications?deployments=1&page=2", 200, R"({"applications":[{"slug":"b"}],"hasMore":true})");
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
  EXPECT_EQ(apps.error().message(),
            "applications: exceeded 4000 pages without the server reporting hasMore: false \u2014 refusing to loop "
            "forever");
  EXPECT_EQ(p.count(), 4000u);
}

TEST(RecordsTest, DeploymentStatus) {
  for (const char* s : {"failed", "running", "cancelled", "rolled_back"}) EXPECT_TRUE(DeploymentStatus(s).Terminal()) << s;
  for (const char* s : {"pending", "building", "built", "deploying", "paused", ""})
    EXPECT_FALSE(DeploymentStatus(s).Terminal()) << s;
  EXPECT_TRUE(DeploymentStatus("running").Succeeded());
  EXPECT_FALSE(DeploymentStatus("built").Succeeded());
}

TEST(RecordsTest, CreditWithoutDebitsOrBalance) {
  Credit c;
  EXPECT_EQ(c.BurnCentsPerHour(), 0);
  EXPECT_FALSE(c.Runway());
  c.Debits = {{"h", 10}};
  c.BalanceCents = 100;
  EXPECT_EQ(c.BurnCentsPerHour(), 0);
  EXPECT_FALSE(c.Runway());
  c.Debits = {{"h", -7}};
  c.BalanceCents = 0;
  EXPECT_FALSE(c.Runway());
  c.BalanceCents = 1;
  // 1/7 hour, truncated to whole nanoseconds.
  EXPECT_EQ(c.Runway()->count(), static_cast<int64_t>(1.0 / 7.0 * 3600e9));
}

TEST(RecordsTest, IdentityName) {
  Identity i;
  i.Username = "ann";
  EXPECT_EQ(i.Name(), "ann");
  i.DisplayName = "Ann A.";
  EXPECT_EQ(i.Name(), "Ann A.");
}

}  // namespace
}  // namespace zvclient::client
