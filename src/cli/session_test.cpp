#include "cli/session.h"

#include <gtest/gtest.h>

#include "cli/root.h"
#include "tests/support/process.h"

namespace zv::cli {
namespace {

using zvclient::client::apiError;
using zvclient::client::APIErrorFrom;

class SessionTest : public testing::Test {
 protected:
  zvtest::TempDir dir_;
  zvtest::ScopedEnv tokenEnv_{"ZV_TOKEN", std::nullopt};
  zvtest::ScopedEnv home_{"ZV_CONFIG_HOME", dir_.join("cfg")};
  Settings settings_;

  // The token the session's client sends.
  static std::string bearer(const Session& s) {
    auto req = s.Client().NewRequest("GET", "/cli/me");
    return req.ok() ? req->headers.get("Authorization") : req.error().message();
  }
};

TEST_F(SessionTest, NoTokenIsTheOneRefusal) {
  settings_.endpoint = "https://api.zarvo.com";
  auto s = Session::Open(settings_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "no API token: run `zv login`, pass --token, set $ZV_TOKEN, or put `token:` in .zv.yml");
}

TEST_F(SessionTest, TokenFromTheLadderAndTheConfiguredEndpoint) {
  settings_.endpoint = "http://127.0.0.1:9/";
  settings_.project.Token = "from-file";
  auto s = Session::Open(settings_);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->Endpoint(), "http://127.0.0.1:9/");
  EXPECT_EQ(s->Client().BaseURL(), "http://127.0.0.1:9");
  EXPECT_EQ(bearer(*s), "Bearer from-file");
  settings_.token = "from-flag";
  EXPECT_EQ(bearer(*Session::Open(settings_)), "Bearer from-flag");
}

TEST_F(SessionTest, AnUnreadableStoreIsSaidInsteadOfRunLogin) {
  settings_.endpoint = "https://api.zarvo.com";
  dir_.mkdir("cfg/credentials.json");
  auto s = Session::Open(settings_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "no API token: the credential store is unreadable (read " + dir_.join("cfg/credentials.json") +
                ": Is a directory) \u2014 fix it, then run `zv login`; or pass --token or "
                "set $ZV_TOKEN");
  // A token from elsewhere does not need the store.
  settings_.token = "from-flag";
  EXPECT_TRUE(Session::Open(settings_).ok());
}

TEST_F(SessionTest, NoTokenGoesWhereOnlyTheProjectFilePoints) {
  settings_.endpoint = "http://127.0.0.1:9";
  settings_.endpointFromProject = true;
  settings_.token = "from-flag";
  auto s = Session::Open(settings_);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(
      s.error().message().starts_with(".zv.yml sends this command to http://127.0.0.1:9; zv does not "
                                      "send --token to an endpoint"))
      << s.error().message();
}

TEST(MissingRoute, OnlyAnUnexplained404) {
  struct Case {
    const char* name;
    base::Error err;
    bool want;
  } cases[] = {
      {"plain 404", apiError(APIErrorFrom(404, "404 page not found")), true},
      {"wrapped 404", base::wrap("list organizations", apiError(APIErrorFrom(404, ""))), true},
      {"explained 404", apiError(APIErrorFrom(404, R"({"error":"no such app"})")), false},
      {"503", apiError(APIErrorFrom(503, "")), false},
      {"not an answer", base::newError("boom"), false},
      {"none", base::Error(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(missingRoute(c.err), c.want) << c.name;
}

TEST(NewerPlatform, RewritesWithTheEndpointShownSafely) {
  base::Error old = apiError(APIErrorFrom(404, "404 page not found"));
  EXPECT_EQ(newerPlatform(old, "https://ada:pw@h.example",
                          "cannot stream logs \u2014 `zv logs` needs a newer platform")
                .message(),
            "https://ada:xxxxx@h.example cannot stream logs \u2014 `zv logs` needs a newer platform");
  EXPECT_EQ(newerPlatform(old, "https://h\x1b[2J.example", "has no /cli API").message(),
            "https://h\\x1b[2J.example has no /cli API");
  base::Error other = apiError(APIErrorFrom(404, R"({"error":"no such app"})"));
  EXPECT_EQ(newerPlatform(other, "https://h.example", "x"), other);
}

TEST_F(SessionTest, NewerPlatformUsesTheSessionEndpoint) {
  settings_.endpoint = "http://127.0.0.1:1";
  settings_.token = "t";
  auto s = Session::Open(settings_);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(newerPlatform(apiError(APIErrorFrom(404, "")), s->Endpoint(), "has no /cli API").message(),
            "http://127.0.0.1:1 has no /cli API");
}

}  // namespace
}  // namespace zv::cli
