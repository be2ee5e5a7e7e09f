#include <gtest/gtest.h>

#include "zvclient/client/client.h"
#include "zvclient/client/test_server.h"

namespace zvclient::client {
namespace {

using base::Context;
using testing::FakePlatform;

TEST(TokenScopeTest, Validate) {
  struct Case {
    TokenScope scope;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{{"org", "", false}, true},
                                         {{"", "app", false}, true},
                                         {{"org", "app", false}, true},
                                         {{"", "", true}, true},
                                         {{"org", "", true}, false},
                                         {{"", "app", true}, false},
                                         {{"", "", false}, false}}) {
    base::Error e = c.scope.validate();
    EXPECT_EQ(!e, c.ok) << c.scope.Organization << "/" << c.scope.Application << "/" << c.scope.Unscoped;
    if (e) {
      EXPECT_EQ(e, ErrTokenScope);
    }
  }
  EXPECT_EQ(ErrTokenScope.message(), "token scope must be exactly one of: application, organization, or unscoped");
}

TEST(CreateTokenTest, Bodies) {
  struct Case {
    const char* name;
    int days;
    TokenScope scope;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"both", 30, {"acme", "web", false}, R"({"label":"ci","organization":"acme","application":"web","ttl_days":30})"},
           {"unscopedNoExpiry", 0, {"", "", true}, R"({"label":"ci","unscoped":true})"},
           {"negativeDays", -1, {"acme", "", false}, R"({"label":"ci","organization":"acme","ttl_days":-1})"},
       }) {
    FakePlatform p;
    p.on("POST /cli/tokens", 200, R"({"id":"t1","label":"ci","preview":"abcd","token":"zv_secret","createdAt":"now"})");
    auto t = p.client().CreateToken(Context(), "ci", c.days, c.scope);
    ASSERT_TRUE(t.ok()) << c.name << ": " << t.error().message();
    EXPECT_EQ(t->Secret, "zv_secret") << c.name;
    EXPECT_EQ(t->ID, "t1") << c.name;
    auto r = p.last();
    EXPECT_EQ(r.target, "/cli/tokens") << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(r.header("Accept"), "application/json") << c.name;
  }
}

TEST(CreateTokenTest, InvalidScopeSendsNothing) {
  FakePlatform p;
  p.on("POST /cli/tokens", 200, "{}");
  for (TokenScope s : {TokenScope{"acme", "", true}, TokenScope{}}) {
    auto t = p.client().CreateToken(Context(), "ci", 0, s);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error(), ErrTokenScope);
  }
  EXPECT_EQ(p.count(), 0u);
}

TEST(TokensTest, ListAndRevoke) {
  FakePlatform p;
  p.on("GET /cli/tokens", 200,
       R"({"tokens":[{"id":"t1","label":"a","preview":"wxyz","organization":"acme","createdAt":"c","expiresAt":null},
                     {"id":"t2","label":"b","application":"web","lastUsedAt":"l","revokedAt":"r"}]})");
  p.on("DELETE /cli/tokens/t%2F1", 200, R"({"revoked":"t/1"})");
  auto c = p.client();
  auto list = c.ListTokens(Context());
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Organization, "acme");
  EXPECT_FALSE((*list)[0].Application);
  EXPECT_FALSE((*list)[0].ExpiresAt);
  EXPECT_EQ((*list)[1].RevokedAt, "r");
  auto rev = c.RevokeToken(Context(), "t/1");
  ASSERT_TRUE(rev.ok()) << rev.error().message();
  EXPECT_EQ(rev->Revoked, "t/1");
  EXPECT_EQ(p.last().method, "DELETE");
  EXPECT_EQ(p.last().target, "/cli/tokens/t%2F1");
}

}  // namespace
}  // namespace zvclient::client
