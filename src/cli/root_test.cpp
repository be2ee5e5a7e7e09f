#include "cli/root.h"

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "base/text.h"
#include "tests/support/process.h"

namespace zv::cli {
namespace {

// Runs the real root command with a probe subcommand that copies the settings
// its action sees, in a fresh temporary working directory and credential home.
class RootTest : public testing::Test {
 protected:
  zvtest::TempDir dir_;
  zvtest::ScopedCwd cwd_{dir_.path()};
  zvtest::ScopedEnv endpointEnv_{"ZV_ENDPOINT", std::nullopt};
  zvtest::ScopedEnv tokenEnv_{"ZV_TOKEN", std::nullopt};
  zvtest::ScopedEnv home_{"ZV_CONFIG_HOME", dir_.join("cfg")};
  base::StringReader in_{""};
  base::StringWriter out_, err_;
  Settings settings_;
  Settings seen_;
  std::pair<std::string, std::string> token_;
  base::Error guard_;  // checkTokenDestination for token_
  bool ran_ = false;

  base::Status run(std::vector<std::string> args) {
    auto root = NewRootCmd({"1.4.2-snapshot-0a1b2c3", "0a1b2c3", "2030-01-02T03:04:05Z"},
                           {&in_, &out_, &err_}, settings_);
    auto probe = std::make_unique<Command>("probe", "test probe");
    probe->Run = [this](Command&, const std::vector<std::string>&) -> base::Status {
      ran_ = true;
      seen_ = settings_;
      token_ = resolveToken(settings_);
      guard_ = checkTokenDestination(settings_, token_.second);
      return {};
    };
    root->AddCommand(std::move(probe));
    return root->Execute(base::Context::Background(), std::move(args));
  }
};

TEST_F(RootTest, NoArgumentsPrintsHelp) {
  ASSERT_TRUE(run({}).ok());
  EXPECT_EQ(out_.str().rfind("zv packages a project's docker-compose file and build contexts\nand uploads them", 0), 0u);
  EXPECT_NE(out_.str().find("  version "), std::string::npos);
}

TEST_F(RootTest, ChannelWithoutUpdate) {
  auto st = run({"--channel", "dev"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "--channel says where an update comes from; ask for one with `zv -U --channel dev` or `zv update --channel dev`");
}

TEST_F(RootTest, UpdateRunsTheSelfUpdate) {
  std::string version, channel;
  settings_.hooks.runSelfUpdate = [&](Command&, const Settings& s, const std::string& v) -> base::Status {
    version = v;
    channel = s.channel;
    return {};
  };
  auto st = run({"-U"});
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(version, "1.4.2-snapshot-0a1b2c3");
  version.clear();
  ASSERT_TRUE(run({"update", "--channel", "dev"}).ok());
  EXPECT_EQ(version, "1.4.2-snapshot-0a1b2c3");
  EXPECT_EQ(channel, "dev");
  EXPECT_FALSE(run({"update", "extra"}).ok());
}

// A project file may point deploys elsewhere, but never the source of the
// executable that an update installs.
TEST_F(RootTest, UpdatesComeFromTrustedEndpointsOnly) {
  dir_.write(".zv.yml", "endpoint: https://planted.example\n");
  std::string endpoint;
  settings_.hooks.runSelfUpdate = [&](Command& cmd, const Settings& s, const std::string&) -> base::Status {
    endpoint = updateEndpoint(cmd, s);
    return {};
  };
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    std::string want;
  } cases[] = {
      {{"update"}, std::nullopt, defaultEndpoint()},
      {{"-U"}, std::nullopt, defaultEndpoint()},
      {{"update"}, "https://env.example", "https://env.example"},
      {{"update", "--endpoint", "https://flag.example"}, "https://env.example", "https://flag.example"},
      {{"--endpoint", "https://flag.example", "-U"}, std::nullopt, "https://flag.example"},
      {{"update", "--staging"}, std::nullopt, stagingEndpoint()},
  };
  for (const auto& c : cases) {
    zvtest::ScopedEnv env("ZV_ENDPOINT", c.env);
    endpoint.clear();
    ASSERT_TRUE(run(c.args).ok()) << c.args[0];
    EXPECT_EQ(endpoint, c.want) << c.args.back();
  }
}

TEST_F(RootTest, VersionCommandAndOption) {
  ASSERT_TRUE(run({"version"}).ok());
  EXPECT_EQ(out_.str(), "zv 1.4.2-snapshot-0a1b2c3 (commit 0a1b2c3, built 2030-01-02T03:04:05Z)\n");
  out_.clear();
  ASSERT_TRUE(run({"--version"}).ok());
  EXPECT_EQ(out_.str(), "zv version 1.4.2-snapshot-0a1b2c3 (commit 0a1b2c3, built 2030-01-02T03:04:05Z)\n");
}

struct EndpointCase {
  const char* name;
  std::vector<std::string> args;
  std::optional<std::string> env;
  std::string project;  // .zv.yml content, "" for none
  std::string want;     // endpoint, or "error: ..." for a failure
};

class EndpointLadder : public RootTest, public testing::WithParamInterface<EndpointCase> {};

TEST_P(EndpointLadder, Settles) {
  const auto& c = GetParam();
  zvtest::ScopedEnv env("ZV_ENDPOINT", c.env);
  if (!c.project.empty()) dir_.write(".zv.yml", c.project);
  auto st = run(c.args);
  if (c.want.rfind("error: ", 0) == 0) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.want.substr(7));
    EXPECT_FALSE(ran_);
    return;
  }
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(seen_.endpoint, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndpointLadder,
    testing::Values(
        EndpointCase{"production", {"probe"}, std::nullopt, "", "https://api.zarvo.com"},
        EndpointCase{"staging", {"probe", "--staging"}, std::nullopt, "", "https://api.staging.zarvo.com"},
        EndpointCase{"staging_and_endpoint", {"--staging", "--endpoint", "https://x", "probe"}, std::nullopt, "",
                     "error: --staging and --endpoint both set an endpoint; pass one or the other"},
        EndpointCase{"staging_and_empty_endpoint", {"--staging", "--endpoint=", "probe"}, std::nullopt, "",
                     "error: --staging and --endpoint both set an endpoint; pass one or the other"},
        EndpointCase{"staging_beats_env", {"--staging", "probe"}, "http://env", "", "https://api.staging.zarvo.com"},
        EndpointCase{"option", {"probe", "--endpoint", "http://opt"}, "http://env", "endpoint: http://proj\n",
                     "http://opt"},
        EndpointCase{"env_beats_project", {"probe"}, "http://env", "endpoint: http://proj\n", "http://env"},
        EndpointCase{"empty_env_lets_project_win", {"probe"}, "", "endpoint: http://proj\n", "http://proj"},
        EndpointCase{"project", {"probe"}, std::nullopt, "endpoint: http://proj\n", "http://proj"},
        EndpointCase{"explicit_empty_endpoint", {"probe", "--endpoint="}, std::nullopt, "endpoint: http://proj\n",
                     ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RootTest, ComposeFilesLadder) {
  dir_.write(".zv.yml", "files: [deploy/a.yml, b.yml]\norg: acme\n");
  ASSERT_TRUE(run({"probe"}).ok());
  EXPECT_EQ(seen_.composeFiles, (std::vector<std::string>{dir_.join("deploy/a.yml"), dir_.join("b.yml")}));
  EXPECT_EQ(seen_.org, "acme");
  ASSERT_TRUE(run({"probe", "-f", "x.yml,y.yml", "--org", "other"}).ok());
  EXPECT_EQ(seen_.composeFiles, (std::vector<std::string>{"x.yml", "y.yml"}));
  EXPECT_EQ(seen_.org, "other");
  ASSERT_TRUE(run({"-f", "x.yml", "probe", "-f", "y.yml"}).ok());
  EXPECT_EQ(seen_.composeFiles, (std::vector<std::string>{"x.yml", "y.yml"}));
}

TEST_F(RootTest, ProjectFailuresStopBeforeTheAction) {
  dir_.write(".zv.yml", "services: {}\n");
  auto st = run({"probe"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "parse " + dir_.join(".zv.yml") + ": line 1: unknown key \"services\"");
  EXPECT_FALSE(ran_);
  auto missing = run({"--config", "nope.yml", "probe"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "read nope.yml: open nope.yml: No such file or directory");
}

TEST_F(RootTest, TokenLadder) {
  dir_.write("cfg/credentials.json", "{\"tokens\": {\"https://api.zarvo.com\": \"stored\"}}");
  ASSERT_TRUE(run({"probe"}).ok());
  EXPECT_EQ(token_, (std::pair<std::string, std::string>{"stored", "credential store"}));
  dir_.write(".zv.yml", "token: fromfile\n");
  ASSERT_TRUE(run({"probe"}).ok());
  EXPECT_EQ(token_, (std::pair<std::string, std::string>{"fromfile", "project file"}));
  {
    zvtest::ScopedEnv env("ZV_TOKEN", "fromenv");
    ASSERT_TRUE(run({"probe"}).ok());
    EXPECT_EQ(token_, (std::pair<std::string, std::string>{"fromenv", "environment"}));
    ASSERT_TRUE(run({"probe", "--token", "fromflag"}).ok());
    EXPECT_EQ(token_, (std::pair<std::string, std::string>{"fromflag", "flag"}));
    ASSERT_TRUE(run({"probe", "--token="}).ok());  // empty falls through
    EXPECT_EQ(token_, (std::pair<std::string, std::string>{"fromenv", "environment"}));
  }
}

TEST_F(RootTest, TokenFromTheStoreFollowsTheEndpoint) {
  dir_.write("cfg/credentials.json", "{\"tokens\": {\"http://127.0.0.1:9\": \"local\"}}");
  ASSERT_TRUE(run({"probe", "--endpoint", "HTTP://127.0.0.1:9/"}).ok());
  EXPECT_EQ(token_.first, "local");
  ASSERT_TRUE(run({"probe"}).ok());
  EXPECT_EQ(token_, (std::pair<std::string, std::string>{"", ""}));
}

TEST_F(RootTest, BrokenCredentialFileIsNoTokenAndStaysUntouched) {
  std::string broken = "{\"tokens\": ";
  dir_.write("cfg/credentials.json", broken);
  ASSERT_TRUE(run({"probe"}).ok());
  EXPECT_EQ(token_, (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(dir_.read("cfg/credentials.json").value_or(""), broken);
}

TEST_F(RootTest, BuildingTheRootResetsState) {
  dir_.write(".zv.yml", "app: one\n");
  ASSERT_TRUE(run({"probe", "-y"}).ok());
  EXPECT_TRUE(seen_.yes);
  EXPECT_EQ(seen_.project.App, "one");
  NewRootCmd({}, {&in_, &out_, &err_}, settings_);
  EXPECT_FALSE(settings_.yes);
  EXPECT_EQ(settings_.project.App, "");
  EXPECT_EQ(settings_.project.Path(), "");
}

// A password in ZV_ENDPOINT never reaches any command's help; the endpoint
// itself still does, as the default of --endpoint.
TEST_F(RootTest, HelpRedactsThePasswordOfTheEndpointDefault) {
  zvtest::ScopedEnv env("ZV_ENDPOINT", "https://user:s3cret@host.example");
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"--help"},
                                                                             {"help"},
                                                                             {"deploy", "--help"},
                                                                             {"apps", "--help"},
                                                                             {"help", "balance"},
                                                                             {"limits", "-h"},
                                                                             {"version", "--help"},
                                                                             {"help", "completion"},
                                                                             {}}) {
    out_.clear();
    ASSERT_TRUE(run(args).ok()) << testing::PrintToString(args);
    EXPECT_EQ(out_.str().find("s3cret"), std::string::npos) << testing::PrintToString(args) << out_.str();
    EXPECT_NE(out_.str().find("platform API base URL (default \"https://user:xxxxx@host.example\")"),
              std::string::npos)
        << testing::PrintToString(args) << out_.str();
  }
  // The value itself is untouched: the client still gets the password.
  ASSERT_TRUE(run({"probe"}).ok());
  EXPECT_EQ(seen_.endpoint, "https://user:s3cret@host.example");
}

TEST_F(RootTest, HelpShowsAnEndpointWithoutPasswordAsItIs) {
  zvtest::ScopedEnv env("ZV_ENDPOINT", "http://127.0.0.1:9");
  ASSERT_TRUE(run({"--help"}).ok());
  EXPECT_NE(out_.str().find("platform API base URL (default \"http://127.0.0.1:9\")"), std::string::npos)
      << out_.str();
}

// A token from --token or $ZV_TOKEN goes to an endpoint that only the project
// file names only when something else vouches for that endpoint: the same
// endpoint given explicitly, the built-in ones, or a login there.
TEST_F(RootTest, TokenDestinationLadder) {
  const std::string other = "http://127.0.0.1:9";
  const std::string refusal = ".zv.yml sends this command to " + other +
                              "; zv does not send {} to an endpoint that only the project file names \u2014 "
                              "pass --endpoint " +
                              other + " to confirm it, or run `zv login` there";
  struct Case {
    const char* name;
    std::string project;  // .zv.yml
    std::vector<std::string> args;
    std::optional<std::string> envToken, envEndpoint;
    std::string stored;      // endpoint with a store entry, "" for none
    std::string refusedFor;  // "--token" / "$ZV_TOKEN", "" when allowed
  } cases[] = {
      {"environment to the project's endpoint",
       "endpoint: " + other + "\n",
       {"probe"},
       "env",
       {},
       "",
       "$ZV_TOKEN"},
      {"flag to the project's endpoint",
       "endpoint: " + other + "\n",
       {"probe", "--token", "t"},
       {},
       {},
       "",
       "--token"},
      {"flag beats environment, and is named",
       "endpoint: " + other + "\n",
       {"probe", "--token", "t"},
       "env",
       {},
       "",
       "--token"},
      {"the project's own token", "endpoint: " + other + "\ntoken: p\n", {"probe"}, {}, {}, "", ""},
      {"a stored token", "endpoint: " + other + "\n", {"probe"}, {}, {}, other, ""},
      {"environment after a login there", "endpoint: " + other + "/\n", {"probe"}, "env", {}, other, ""},
      {"environment to production", "endpoint: " + defaultEndpoint() + "\n", {"probe"}, "env", {}, "", ""},
      {"environment to production spelled otherwise",
       "endpoint: " + base::ToLower(defaultEndpoint()) + "//\n",
       {"probe"},
       "env",
       {},
       "",
       ""},
      {"environment to staging", "endpoint: " + stagingEndpoint() + "\n", {"probe"}, "env", {}, "", ""},
      {"confirmed with --endpoint",
       "endpoint: " + other + "\n",
       {"probe", "--endpoint", other},
       "env",
       {},
       "",
       ""},
      {"ZV_ENDPOINT hides the project's", "endpoint: " + other + "\n", {"probe"}, "env", other, "", ""},
      {"--staging hides the project's",
       "endpoint: " + other + "\n",
       {"probe", "--staging", "--token", "t"},
       {},
       {},
       "",
       ""},
      {"no project endpoint", "app: web\n", {"probe"}, "env", {}, "", ""},
      {"no token at all", "endpoint: " + other + "\n", {"probe"}, {}, {}, "", ""},
  };
  for (const auto& c : cases) {
    zvtest::ScopedEnv token("ZV_TOKEN", c.envToken);
    zvtest::ScopedEnv endpoint("ZV_ENDPOINT", c.envEndpoint);
    dir_.write(".zv.yml", c.project);
    std::filesystem::remove_all(dir_.join("cfg"));
    if (!c.stored.empty())
      dir_.write("cfg/credentials.json", "{\"tokens\": {\"" + c.stored + "\": \"stored\"}}");
    auto st = run(c.args);
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    if (c.refusedFor.empty()) {
      EXPECT_EQ(guard_, base::Error()) << c.name << ": " << guard_.message();
    } else {
      ASSERT_TRUE(guard_) << c.name;
      std::string want = refusal;
      want.replace(want.find("{}"), 2, c.refusedFor);
      EXPECT_EQ(guard_.message(), want) << c.name;
    }
  }
}

TEST(FromProject, FollowsChanged) {
  bool b = false;
  Command c("x", "");
  c.Flags().Bool(&b, "dry-run", "", false, "");
  EXPECT_TRUE(fromProject(c, "dry-run"));
  c.Flags().Lookup("dry-run")->changed = true;
  EXPECT_FALSE(fromProject(c, "dry-run"));
  EXPECT_TRUE(fromProject(c, "unknown"));
}

}  // namespace
}  // namespace zv::cli
