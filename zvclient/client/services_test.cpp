#include <gtest/gtest.h>

#include "zvclient/client/client.h"
#include "zvclient/client/test_server.h"

namespace zvclient::client {
namespace {

using base::Context;
using testing::FakePlatform;

struct RequestCase {
  const char* name;
  std::function<base::Error(const Client&)> call;
  std::string method, target, body, contentType;
};

class ServiceRequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(ServiceRequestTest, SendsExactRequest) {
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
}

template <class F>
std::function<base::Error(const Client&)> op(F f) {
  return [f](const Client& c) { return f(c).error(); };
}

const Context kCtx;

INSTANTIATE_TEST_SUITE_P(
    Operations, ServiceRequestTest,
    ::testing::Values(
        RequestCase{"ServiceEngines", op([](const Client& c) { return c.ServiceEngines(kCtx); }), "GET",
                    "/cli/service-engines", "", ""},
        RequestCase{"Services", op([](const Client& c) { return c.Services(kCtx, ""); }), "GET", "/cli/services", "",
                    ""},
        RequestCase{"ServicesOrg", op([](const Client& c) { return c.Services(kCtx, "a b"); }), "GET",
                    "/cli/services?org=a+b", "", ""},
        RequestCase{"RetiredServices", op([](const Client& c) { return c.RetiredServices(kCtx, ""); }), "GET",
                    "/cli/services?retired=true", "", ""},
        RequestCase{"RetiredServicesOrg", op([](const Client& c) { return c.RetiredServices(kCtx, "acme"); }), "GET",
                    "/cli/services?retired=true&org=acme", "", ""},
        RequestCase{"Service", op([](const Client& c) { return c.Service(kCtx, "db/1", "acme"); }), "GET",
                    "/cli/services/db%2F1?org=acme", "", ""},
        RequestCase{"CreateService", op([](const Client& c) { return c.CreateService(kCtx, "db", "postgres", "o"); }),
                    "POST", "/cli/services", R"({"engine":"postgres","organization":"o","slug":"db"})",
                    "application/json"},
        RequestCase{"BindService", op([](const Client& c) { return c.BindService(kCtx, "db", "web", "o"); }), "POST",
                    "/cli/services/db/bindings?org=o", R"({"application":"web"})", "application/json"},
        RequestCase{"UnbindService",
                    op([](const Client& c) { return c.UnbindService(kCtx, "db", "my app", "o"); }), "DELETE",
                    "/cli/services/db/bindings/my%20app?org=o", "", ""},
        RequestCase{"DestroyService", op([](const Client& c) { return c.DestroyService(kCtx, "db", "", false); }),
                    "DELETE", "/cli/services/db", "", ""},
        RequestCase{"DestroyServiceForce",
                    op([](const Client& c) { return c.DestroyService(kCtx, "db", "", true); }), "DELETE",
                    "/cli/services/db?force=true", "", ""},
        RequestCase{"DestroyServiceOrgForce",
                    op([](const Client& c) { return c.DestroyService(kCtx, "db", "acme", true); }), "DELETE",
                    "/cli/services/db?org=acme&force=true", "", ""},
        RequestCase{"RestoreService", op([](const Client& c) { return c.RestoreService(kCtx, "db", ""); }), "POST",
                    "/cli/services/db/restore", "{}", "application/json"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServiceAnswerTest, RecordsDecode) {
  FakePlatform p;
  p.on("GET /cli/services/db", 200,
       R"({"slug":"db","organization":"o","engine":"postgres","state":"ready","applications":["a","b"],
           "usageBytes":1024,"failureReason":"","warning":"w","retiredAt":null})");
  p.on("GET /cli/service-engines", 200,
       R"({"engines":[{"engine":"postgres","kind":"database","version":"16","status":"ga","deprecated":false,"default":true}]})");
  p.on("POST /cli/services/db/bindings", 200,
       R"({"service":"db","application":"web","injectedKeys":["DATABASE_URL"],"sidecarService":"db-proxy"})");
  p.on("DELETE /cli/services/db/bindings/web", 200, R"({"service":"db","application":"web","unbound":true})");
  p.on("DELETE /cli/services/db", 200, R"({"service":"db","destroyed":false,"applications":["web"]})");
  p.on("POST /cli/services/db/restore", 200, R"({"slug":"db","state":"ready","restored":true})");
  auto c = p.client();
  auto s = c.Service(Context(), "db", "");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->Applications, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s->UsageBytes, 1024);
  EXPECT_FALSE(s->RetiredAt);
  auto e = c.ServiceEngines(Context());
  ASSERT_TRUE(e.ok());
  ASSERT_EQ(e->size(), 1u);
  EXPECT_EQ((*e)[0].Name, "postgres");
  EXPECT_TRUE((*e)[0].Default);
  auto b = c.BindService(Context(), "db", "web", "");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->InjectedKeys, (std::vector<std::string>{"DATABASE_URL"}));
  EXPECT_EQ(b->SidecarService, "db-proxy");
  auto u = c.UnbindService(Context(), "db", "web", "");
  ASSERT_TRUE(u.ok());
  EXPECT_TRUE(u->Unbound);
  auto d = c.DestroyService(Context(), "db", "", false);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Applications, (std::vector<std::string>{"web"}));
  auto r = c.RestoreService(Context(), "db", "");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Restored);
  EXPECT_EQ(r->State, "ready");
}

TEST(RetiredServicesTest, EveryEntryMustCarryRetiredAt) {
  FakePlatform p;
  p.on("GET /cli/services?retired=true", 200,
       R"({"services":[{"slug":"a","retiredAt":"2026-01-01T00:00:00Z"},{"slug":"b"},{"slug":"c","retiredAt":"x"}]})");
  auto s = p.client().RetiredServices(Context(), "");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), ErrRetiredServicesUnsupported);
  EXPECT_EQ(s.error().message(), "the platform cannot list retired services");
}

TEST(RetiredServicesTest, EmptyAndComplete) {
  FakePlatform p;
  p.on("GET /cli/services?retired=true", 200, R"({"services":[]})");
  auto s = p.client().RetiredServices(Context(), "");
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->empty());
  p.on("GET /cli/services?retired=true&org=o", 200,
       R"({"services":[{"slug":"a","retiredAt":"t","restorableUntil":"u"}]})");
  s = p.client().RetiredServices(Context(), "o");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->at(0).RestorableUntil, "u");
}

}  // namespace
}  // namespace zvclient::client
