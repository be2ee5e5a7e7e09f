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

class DeploymentRequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(DeploymentRequestTest, SendsExactRequest) { ExpectExactRequest(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Deployments, DeploymentRequestTest,
    ::testing::Values(
        RequestCase{"Revision", op([](const Client& c) { return c.Revision(kCtx, "web", "rev 1", "acme"); }),
                    "GET", "/cli/applications/web/deployments/rev%201?org=acme", "", ""},
        RequestCase{"CancelDeployment",
                    op([](const Client& c) { return c.CancelDeployment(kCtx, "web", "r1", ""); }), "POST",
                    "/cli/applications/web/deployments/r1/cancel", "", ""},
        RequestCase{"DetachDeployment",
                    op([](const Client& c) { return c.DetachDeployment(kCtx, "web", "r1", "o"); }), "POST",
                    "/cli/applications/web/deployments/r1/detach?org=o", "", ""},
        RequestCase{"Activate", op([](const Client& c) { return c.Activate(kCtx, "web", "prod/eu", ""); }),
                    "POST", "/cli/applications/web/deployments/prod%2Feu/activate", "", ""},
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
                    R"({"mode":"basic","username":"u","password":"p\"w"})", "application/json"}),
    RequestCaseName);

TEST(DeploymentAnswerTest, RecordsOfDeploymentOperations) {
  FakePlatform p;
  p.on("POST /cli/applications/w/deployments/r/cancel", 200,
       R"({"id":"r","sequence":3,"status":"cancelled","statusReason":"by user"})");
  p.on("POST /cli/applications/w/deployments/r/detach", 200, R"({"id":"r","sequence":3,"detached":true})");
  p.on("POST /cli/applications/w/deployments/d/activate", 200,
       R"({"name":"d","id":"r","sequence":3,"status":"deploying"})");
  p.on("POST /cli/applications/w/deployments/d/stop", 200,
       R"({"name":"d","revisions":[{"id":"r1","sequence":1},{"id":"r2","sequence":2}]})");
  p.on(
      "GET /cli/applications/w/deployments/r", 200,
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

}  // namespace
}  // namespace zvclient::client
