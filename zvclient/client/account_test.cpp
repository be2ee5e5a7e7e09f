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

class AccountRequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(AccountRequestTest, SendsExactRequest) { ExpectExactRequest(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Account, AccountRequestTest,
    ::testing::Values(
        RequestCase{"Me", op([](const Client& c) { return c.Me(kCtx); }), "GET", "/cli/me", "", ""},
        RequestCase{"Organizations", op([](const Client& c) { return c.Organizations(kCtx); }), "GET",
                    "/cli/organizations", "", ""},
        RequestCase{"CreditNoHours", op([](const Client& c) { return c.Credit(kCtx, "acme", 0); }), "GET",
                    "/cli/organizations/acme/credit", "", ""},
        RequestCase{"CreditHours", op([](const Client& c) { return c.Credit(kCtx, "acme", 24); }), "GET",
                    "/cli/organizations/acme/credit?hours=24", "", ""},
        RequestCase{"Limits", op([](const Client& c) { return c.Limits(kCtx, "a b"); }), "GET",
                    "/cli/organizations/a%20b/limits", "", ""}),
    RequestCaseName);

TEST(AccountAnswerTest, OrganizationsList) {
  FakePlatform p;
  p.on(
      "GET /cli/organizations", 200,
      R"({"organizations":[{"slug":"a","name":"A","role":"owner","canCreateApplications":true},{"slug":"b"}]})");
  auto o = p.client().Organizations(Context());
  ASSERT_TRUE(o.ok());
  ASSERT_EQ(o->size(), 2u);
  EXPECT_TRUE((*o)[0].CanCreate);
  EXPECT_EQ((*o)[1].Slug, "b");
}

TEST(AccountAnswerTest, CreditAndLimits) {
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

}  // namespace
}  // namespace zvclient::client
