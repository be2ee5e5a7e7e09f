#include "cli/whoami.h"

#include <gtest/gtest.h>

#include "base/io.h"
#include "cli/root.h"
#include "tests/support/process.h"
#include "zvclient/client/test_server.h"

namespace zv::cli {
namespace {

using zvclient::client::Identity;
using zvclient::client::testing::FakePlatform;

TEST(TokenSource, Names) {
  struct Case {
    std::string source, want;
  } cases[] = {{"flag", "--token"},          {"environment", "$ZV_TOKEN"},
               {"project file", ".zv.yml"},  {"credential store", "the credential store"},
               {"", "the credential store"}, {"something else", "the credential store"}};
  for (const auto& c : cases) EXPECT_EQ(tokenSource(c.source), c.want) << c.source;
}

Identity identity(std::string user, std::string email, std::string display, std::string label) {
  Identity id;
  id.Username = std::move(user);
  id.Email = std::move(email);
  id.DisplayName = std::move(display);
  id.TokenLabel = std::move(label);
  return id;
}

TEST(WhoamiText, Lines) {
  struct Case {
    const char* name;
    Identity id;
    std::string source, endpoint, want;
  } cases[] = {
      {"full", identity("ada", "ada@example.com", "Ada Lovelace", "laptop (zv)"), "environment",
       "https://api.zarvo.com",
       "Ada Lovelace <ada@example.com>\ntoken:    laptop (zv) (from $ZV_TOKEN)\nendpoint: "
       "https://api.zarvo.com\n"},
      {"no label", identity("ada", "ada@example.com", "Ada Lovelace", ""), "flag", "https://h.example/",
       "Ada Lovelace <ada@example.com>\nendpoint: https://h.example/\n"},
      {"no display name", identity("ada", "ada@example.com", "", "ci"), "credential store",
       "https://h.example",
       "ada <ada@example.com>\ntoken:    ci (from the credential store)\nendpoint: https://h.example\n"},
      {"controls escaped", identity("a", "e\x1b[2J", "Ad\na", "l\r"), "project file",
       "https://u:pw@h.example",
       "Ad\\na <e\\x1b[2J>\ntoken:    l\\r (from .zv.yml)\nendpoint: https://u:xxxxx@h.example\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(whoamiText(c.id, c.source, c.endpoint), c.want) << c.name;
}

class WhoamiRun : public ::testing::Test {
 protected:
  base::Error run(std::vector<std::string> args) {
    base::StringReader in("");
    out_.clear();
    Settings settings;
    auto root = NewRootCmd(currentBuildStamp(), {&in, &out_, &err_}, settings);
    return root->Execute(base::Context::Background(), std::move(args)).error();
  }
  void answerMe(const std::string& label) {
    platform_.on(
        "GET /cli/me", 200,
        R"({"username":"ada","email":"ada@example.com","displayName":"Ada Lovelace","tokenLabel":")" + label +
            "\"}");
  }

  zvtest::TempDir dir_;
  zvtest::ScopedCwd cwd_{dir_.path()};
  zvtest::ScopedEnv endpointEnv_{"ZV_ENDPOINT", std::nullopt};
  zvtest::ScopedEnv tokenEnv_{"ZV_TOKEN", std::nullopt};
  zvtest::ScopedEnv home_{"ZV_CONFIG_HOME", dir_.join("cfg")};
  FakePlatform platform_;
  base::StringWriter out_, err_;
};

TEST_F(WhoamiRun, EachTokenSource) {
  answerMe("box (zv)");
  dir_.write("cfg/credentials.json", "{\"tokens\":{\"" + platform_.url() + "\":\"tok-store\"}}", 0600);
  struct Case {
    const char* name;
    std::string project;
    std::optional<std::string> env;
    std::vector<std::string> flags;
    std::string source, token;
  } cases[] = {
      {"credential store", "", std::nullopt, {}, "the credential store", "tok-store"},
      {"project file", "token: tok-file\n", std::nullopt, {}, ".zv.yml", "tok-file"},
      {"environment", "token: tok-file\n", "tok-env", {}, "$ZV_TOKEN", "tok-env"},
      {"flag", "token: tok-file\n", "tok-env", {"--token", "tok-flag"}, "--token", "tok-flag"},
  };
  for (const auto& c : cases) {
    if (c.project.empty()) {
      std::remove(dir_.join(".zv.yml").c_str());
    } else {
      dir_.write(".zv.yml", c.project);
    }
    zvtest::ScopedEnv env("ZV_TOKEN", c.env);
    std::vector<std::string> args = {"whoami", "--endpoint", platform_.url()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    EXPECT_EQ(run(args), base::Error()) << c.name;
    EXPECT_EQ(out_.str(), "Ada Lovelace <ada@example.com>\ntoken:    box (zv) (from " + c.source +
                              ")\nendpoint: " + platform_.url() + "\n")
        << c.name;
    EXPECT_EQ(platform_.last().header("Authorization"), "Bearer " + c.token) << c.name;
  }
}

TEST_F(WhoamiRun, NoTokenFailsBeforeAnyRequest) {
  base::Error err = run({"whoami", "--endpoint", "https://h.example/"});
  ASSERT_TRUE(err);
  EXPECT_EQ(
      err.message(),
      "no API token for https://h.example/: run `zv login`, pass --token, set $ZV_TOKEN, or put `token:` in "
      ".zv.yml");
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(platform_.count(), 0u);
}

TEST_F(WhoamiRun, FailuresOfTheIdentityCall) {
  struct Case {
    const char* name;
    int status;
    std::string body, message;
  } cases[] = {
      {"platform without /cli", 404, "404 page not found",
       "{} has no /cli API \u2014 `zv apps` needs a newer platform"},
      {"explained 404", 404, R"({"error":"no such user"})", "no such user"},
      {"revoked", 403, R"({"error":"this token was revoked"})", "this token was revoked"},
  };
  for (const auto& c : cases) {
    platform_.on("GET /cli/me", c.status, c.body);
    base::Error err = run({"whoami", "--endpoint", platform_.url(), "--token", "t"});
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), fmt::format(fmt::runtime(c.message), platform_.url())) << c.name;
    EXPECT_EQ(out_.str(), "") << c.name;
  }
}

// With no token anywhere, a store that cannot be read is what whoami names
// (where and why), not "run `zv login`", which would fail on it too.
TEST_F(WhoamiRun, AnUnreadableStoreIsSaidInsteadOfRunLogin) {
  dir_.mkdir("cfg/credentials.json");
  base::Error err = run({"whoami", "--endpoint", "https://h.example/"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "no API token for https://h.example/: the credential store is unreadable (read " +
                               dir_.join("cfg/credentials.json") +
                               ": Is a directory) \u2014 fix it, then run `zv login`; or pass --token or set "
                               "$ZV_TOKEN");
  EXPECT_EQ(platform_.count(), 0u);
}

TEST_F(WhoamiRun, NoTokenFromTheEnvironmentWhereOnlyTheProjectFilePoints) {
  answerMe("box (zv)");
  dir_.write(".zv.yml", "endpoint: " + platform_.url() + "\n");
  zvtest::ScopedEnv env("ZV_TOKEN", "tok-env");
  base::Error err = run({"whoami"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), ".zv.yml sends this command to " + platform_.url() +
                               "; zv does not send $ZV_TOKEN to an endpoint that only the project file names "
                               "\u2014 pass --endpoint " +
                               platform_.url() + " to confirm it, or run `zv login` there");
  EXPECT_EQ(platform_.count(), 0u);
  EXPECT_EQ(run({"whoami", "--endpoint", platform_.url()}), base::Error());
  EXPECT_EQ(platform_.last().header("Authorization"), "Bearer tok-env");
}

}  // namespace
}  // namespace zv::cli
