#include "deploy/access_gate.h"

#include <gtest/gtest.h>

#include "base/io.h"
#include "zvclient/client/test_server.h"

namespace zv::deploy {
namespace {

using zvclient::client::Application;
using zvclient::client::testing::FakePlatform;

constexpr const char* kPatch = "PATCH /cli/applications/web/deployments/main/protection";

TEST(GateModes, ExactNamesOnly) {
  for (const char* name : {"none", "basic_auth", "token", "zarvo_auth", "inherit"}) {
    ASSERT_NE(findGateMode(name), nullptr) << name;
    EXPECT_EQ(findGateMode(name)->name, name);
  }
  for (const char* name : {"Token", "NONE", "", " token", "token ", "basic-auth", "open"})
    EXPECT_EQ(findGateMode(name), nullptr) << name;
  EXPECT_TRUE(findGateMode("basic_auth")->alwaysSent);
  EXPECT_TRUE(findGateMode("inherit")->alwaysSent);
  EXPECT_FALSE(findGateMode("token")->alwaysSent);
  EXPECT_EQ(gateModeList(), "none, basic_auth, token, zarvo_auth, inherit");
}

struct GateCase {
  const char* name;
  std::optional<config::ProtectionConfig> protection;
  const char* current;     // the application's mode; nullptr: no application record
  std::string deployment;  // "" for none
  const char* answer;      // the PATCH answer (status 200), nullptr when not answered
  std::string body;        // the PATCH body wanted, "" when no request is wanted
  std::string out;
  std::string want;  // error message, "" for none
};

void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class SyncProtection : public testing::TestWithParam<GateCase> {};

TEST_P(SyncProtection, OneRequestOrNone) {
  const GateCase& c = GetParam();
  FakePlatform fake;
  if (c.answer) fake.on(kPatch, 200, c.answer);
  base::StringReader in("");
  base::StringWriter out, err;
  DeployRun run;
  run.streams = {&in, &out, &err};
  Settings& settings = run.settings;
  settings.endpoint = "http://127.0.0.1:9";
  std::optional<Application> app;
  if (c.current) {
    app.emplace();
    app->Slug = "web";
    app->Protection.Mode = c.current;
  }
  auto st = syncProtection(run, base::Context::Background(), fake.client(), app, c.deployment, c.protection);
  EXPECT_EQ(st.ok() ? "" : st.error().message(), c.want);
  EXPECT_EQ(out.str(), c.out);
  EXPECT_EQ(err.str(), "");
  auto seen = fake.requests();
  if (c.body.empty()) {
    EXPECT_TRUE(seen.empty());
  } else {
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method + " " + seen[0].target, kPatch);
    EXPECT_EQ(seen[0].body, c.body);
  }
}

config::ProtectionConfig gate(std::string mode, std::string user = "", std::string password = "") {
  return {std::move(mode), std::move(user), std::move(password)};
}

constexpr const char* kNone = R"({"accessGateToken":"","protection":{"mode":"none"}})";
constexpr const char* kMinted = R"({"accessGateToken":"zvg_0123abcd","protection":{"mode":"token"}})";

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncProtection,
    testing::Values(
        GateCase{"NoBlock", std::nullopt, "none", "main", nullptr, "", "", ""},
        GateCase{"EmptyMode", gate(""), "none", "main", nullptr, "", "", ""},
        GateCase{"NoBlockNoRecord", std::nullopt, nullptr, "main", nullptr, "", "", ""},
        GateCase{"UnchangedToken", gate("token"), "token", "main", nullptr, "",
                 "Access gate for main: token (unchanged)\n", ""},
        GateCase{"UnchangedNone", gate("none"), "none", "main", nullptr, "",
                 "Access gate for main: none (unchanged)\n", ""},
        GateCase{"UnchangedZarvoAuth", gate("zarvo_auth"), "zarvo_auth", "main", nullptr, "",
                 "Access gate for main: zarvo_auth (unchanged)\n", ""},
        GateCase{"ChangedNone", gate("none"), "token", "main", kNone, R"({"mode":"none"})",
                 "Access gate for main: none (updated)\n", ""},
        GateCase{"BasicAuthAlwaysSent", gate("basic_auth", "ada", "s3cret-pw"), "basic_auth", "main",
                 R"({"accessGateToken":"","protection":{"mode":"basic_auth","hasCredential":true}})",
                 R"({"mode":"basic_auth","username":"ada","password":"s3cret-pw"})",
                 "Access gate for main: basic_auth (updated)\n", ""},
        GateCase{"InheritAlwaysSent", gate("inherit"), "inherit", "main", kNone, R"({"mode":"inherit"})",
                 "Access gate for main: reverted to application default (none)\n", ""},
        GateCase{"NewToken", gate("token"), "none", "main", kMinted, R"({"mode":"token"})",
                 "Access gate for main: token (updated)\nNew access-gate token (shown once \u2014 this will "
                 "not be "
                 "shown again):\n  zvg_0123abcd\n",
                 ""},
        GateCase{"CapitalLetter", gate("Token"), "token", "main", nullptr, "", "",
                 "protection.mode \"Token\" in .zv.yml is not one of: none, basic_auth, token, zarvo_auth, "
                 "inherit"},
        GateCase{
            "NoDeploymentName", gate("token"), "none", "", nullptr, "", "",
            "protection: needs a deployment name \u2014 pass --deployment, set `deployment:` in .zv.yml, or "
            "run on a branch"},
        GateCase{
            "NoRecord", gate("token"), nullptr, "main", nullptr, "", "",
            "protection: http://127.0.0.1:9 has no /cli API, so the access gate in .zv.yml cannot be applied "
            "\u2014 nothing uploaded (remove `protection:` from .zv.yml to deploy without it)"}),
    [](const auto& info) { return info.param.name; });

TEST(SyncProtectionOrg, TheOrganizationGoesWithTheRequestAndARefusalIsWrapped) {
  FakePlatform fake;
  fake.on("PATCH /cli/applications/web/deployments/main/protection?org=ada", 403, R"({"error":"not yours"})");
  base::StringReader in("");
  base::StringWriter out, err;
  DeployRun run;
  run.streams = {&in, &out, &err};
  Settings& settings = run.settings;
  settings.org = "ada";
  Application app;
  app.Slug = "web";
  auto st = syncProtection(run, base::Context::Background(), fake.client(), app, "main",
                           gate("basic_auth", "u", "hunter2-secret"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "protection: not yours");
  EXPECT_NE(base::as<zvclient::client::APIError>(st.error()), nullptr);
  EXPECT_EQ(out.str(), "");
  ASSERT_EQ(fake.count(), 1u);
}

}  // namespace
}  // namespace zv::deploy
