#include "cli/deploy.h"

#include <chrono>
#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include "base/terminal.h"
#include "cli/root.h"
#include "deploy/plan.h"
#include "tests/support/process.h"

namespace zv::cli {
namespace {

using namespace std::chrono_literals;

// Runs the real root command in a fresh directory. A project file and Compose
// files are written into the directory by each test.
class DeployTest : public testing::Test {
 protected:
  zvtest::TempDir dir_;
  zvtest::ScopedCwd cwd_{dir_.path()};
  zvtest::ScopedEnv endpointEnv_{"ZV_ENDPOINT", std::nullopt};
  zvtest::ScopedEnv tokenEnv_{"ZV_TOKEN", std::nullopt};
  zvtest::ScopedEnv projectEnv_{"COMPOSE_PROJECT_NAME", std::nullopt};
  zvtest::ScopedEnv profilesEnv_{"COMPOSE_PROFILES", std::nullopt};
  zvtest::ScopedEnv home_{"ZV_CONFIG_HOME", dir_.join("cfg")};
  base::StringReader in_{""};
  base::StringWriter out_, err_;
  Settings settings_;

  std::unique_ptr<Command> root() {
    return NewRootCmd({"1.4.2-snapshot-0a1b2c3", "0a1b2c3", "2030-01-02T03:04:05Z"}, {&in_, &out_, &err_},
                      settings_);
  }
  base::Status run(std::vector<std::string> args) {
    args.insert(args.begin(), "deploy");
    return root()->Execute(base::Context::Background(), std::move(args));
  }
  // The output with the packing time replaced by <T>.
  std::string out() const {
    return std::regex_replace(out_.str(), std::regex(" in [0-9.hms]+\n"), " in <T>\n");
  }
};

// resolveOnInterrupt through the parsed command line: the deploy action is
// replaced by one that only resolves the answer.
struct InterruptCase {
  const char* name;
  std::vector<std::string> args;
  const char* project;  // .zv.yml, nullptr for none
  const char* want;     // the answer, or "error: " and the message
};

class ResolveOnInterruptTest : public DeployTest, public testing::WithParamInterface<InterruptCase> {};

TEST_P(ResolveOnInterruptTest, Answer) {
  const InterruptCase& c = GetParam();
  std::string path;
  if (c.project) path = dir_.write(".zv.yml", c.project);
  auto r = root();
  Command* deploy = r->FindCommand("deploy");
  ASSERT_NE(deploy, nullptr);
  std::string got;
  // The option values live with the original action: keep it alive.
  deploy->Run = [this, &got, original = deploy->Run](Command& self,
                                                     const std::vector<std::string>&) -> base::Status {
    (void)original;
    auto answer =
        deploy::resolveOnInterrupt(settings_.project, fromProject(self, "on-interrupt"),
                                   *std::get<std::string*>(self.LookupFlag("on-interrupt")->target));
    got = answer.ok() ? *answer : "error: " + answer.error().message();
    return {};
  };
  std::vector<std::string> args = c.args;
  args.insert(args.begin(), "deploy");
  ASSERT_TRUE(r->Execute(base::Context::Background(), args).ok());
  std::string want = c.want;
  if (auto at = want.find("<path>"); at != std::string::npos) want.replace(at, 6, path);
  EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveOnInterruptTest,
    testing::Values(
        InterruptCase{"Nothing", {}, nullptr, "terminate"},
        InterruptCase{"OptionDetach", {"--on-interrupt", "detach"}, nullptr, "detach"},
        InterruptCase{"OptionCaseAndBlanks", {"--on-interrupt", "  Detach "}, nullptr, "detach"},
        InterruptCase{"OptionNoBreakSpace", {"--on-interrupt", "\u00A0Detach\u00A0"}, nullptr, "detach"},
        InterruptCase{"OptionEnQuad", {"--on-interrupt", "\u2000terminate\u2000"}, nullptr, "terminate"},
        InterruptCase{"OptionIdeographicSpace", {"--on-interrupt", "\u3000DETACH\u3000"}, nullptr, "detach"},
        InterruptCase{"OptionNextLine", {"--on-interrupt", "\u0085detach\u0085"}, nullptr, "detach"},
        InterruptCase{"ProjectIdeographicSpace", {}, "on-interrupt: \"\u3000Detach\"\n", "detach"},
        // U+200B (zero width space) is not white space: the value stays unknown.
        InterruptCase{"OptionZeroWidthSpaceIsNotBlank",
                      {"--on-interrupt", "\u200Bdetach"},
                      nullptr,
                      "error: --on-interrupt: \"\\u200bdetach\" is not \"detach\" or \"terminate\""},
        InterruptCase{"OptionTerminate", {"--on-interrupt=TERMINATE"}, nullptr, "terminate"},
        InterruptCase{"OptionEmpty", {"--on-interrupt", ""}, "on-interrupt: detach\n", "terminate"},
        InterruptCase{"OptionBad",
                      {"--on-interrupt", "later"},
                      nullptr,
                      "error: --on-interrupt: \"later\" is not \"detach\" or \"terminate\""},
        InterruptCase{"OptionBadKeepsBlanks",
                      {"--on-interrupt", " later "},
                      nullptr,
                      "error: --on-interrupt: \" later \" is not \"detach\" or \"terminate\""},
        InterruptCase{"OptionOverridesProject",
                      {"--on-interrupt", "terminate"},
                      "on-interrupt: sometimes\n",
                      "terminate"},
        InterruptCase{"Project", {}, "on-interrupt: \" DETACH\"\n", "detach"},
        InterruptCase{"ProjectEmpty", {}, "app: x\n", "terminate"},
        InterruptCase{"ProjectBad",
                      {},
                      "on-interrupt: sometimes\n",
                      "error: on-interrupt in <path>: \"sometimes\" is not \"detach\" or \"terminate\""}),
    [](const testing::TestParamInfo<InterruptCase>& i) { return std::string(i.param.name); });

constexpr const char* kOneService =
    "name: demo\n"
    "services:\n"
    "  web:\n"
    "    build: ./web\n"
    "    ports: [\"80:80\"]\n";

TEST_F(DeployTest, DryRunPrintsThePlan) {
  dir_.write("compose.yaml", kOneService);
  dir_.write("web/Dockerfile", "FROM scratch\n", 0644);
  ASSERT_TRUE(run({"--dry-run", "--app", "demo-app", "--deployment", "Main Line"}).ok());
  // The digest and the size are the packer's; here only their place and form count.
  std::smatch m;
  const std::string o = out_.str();
  ASSERT_TRUE(std::regex_search(o, m, std::regex("sha256:([0-9a-f]{12})  \\(([0-9]+ B)\\)\n")));
  EXPECT_EQ(out(),
            "Application:  demo-app\n"
            "Deployment:   Main Line\n"
            "Endpoint:     https://api.zarvo.com\n"
            "Reading the compose project\u2026\n"
            "[Z\u283FV] Packed 1 build context in <T>\n"
            "Compose:      demo \u2014 1 service(s), 1 build context(s)\n"
            "  build web              web  sha256:" +
                m[1].str() + "  (" + m[2].str() +
                ")\n"
                "Services:     web\n"
                "\n"
                "dry-run: packaged but not uploaded\n");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(DeployTest, NamesFromTheProjectFileAndTheBranch) {
  dir_.write("compose.yaml", "name: demo\nservices:\n  db:\n    image: postgres\n");
  dir_.write(".zv.yml", "app: from-file\ndry-run: true\n");
  dir_.write(".git/HEAD", "ref: refs/heads/Feature/Login_Form\n");
  ASSERT_TRUE(run({"--endpoint", "http://127.0.0.1:9"}).ok());
  EXPECT_EQ(out(),
            "Application:  from-file  (from .zv.yml)\n"
            "Deployment:   feature-login-form  (from branch)\n"
            "Endpoint:     http://127.0.0.1:9\n"
            "Reading the compose project\u2026\n"
            "[Z\u283FV] Packed 0 build contexts in <T>\n"
            "Compose:      demo \u2014 1 service(s), 0 build context(s)\n"
            "Services:     db\n"
            "\n"
            "dry-run: packaged but not uploaded\n");
}

TEST_F(DeployTest, PlanHidesAPasswordInTheEndpoint) {
  dir_.write("compose.yaml", "name: demo\nservices:\n  db:\n    image: postgres\n");
  ASSERT_TRUE(run({"--dry-run", "--app", "a", "--endpoint", "http://ada:s3cr3t@127.0.0.1:9"}).ok());
  EXPECT_NE(out().find("Endpoint:     http://ada:xxxxx@127.0.0.1:9\n"), std::string::npos) << out();
  EXPECT_EQ(out().find("s3cr3t"), std::string::npos) << out();
}

TEST_F(DeployTest, DirectoryNameWhenNothingElse) {
  const std::string sub = dir_.mkdir("My Shop");
  zvtest::ScopedCwd cwd(sub);
  dir_.write("My Shop/compose.yaml", "services:\n  db:\n    image: postgres\n");
  ASSERT_TRUE(run({"--dry-run"}).ok());
  EXPECT_EQ(out_.str().substr(0, out_.str().find('\n') + 1), "Application:  my-shop  (from directory)\n");
  // No repository, so no branch and no Deployment line.
  EXPECT_EQ(out_.str().find("Deployment:"), std::string::npos);
  EXPECT_NE(out_.str().find("Compose:      myshop \u2014 1 service(s), 0 build context(s)\n"),
            std::string::npos);
}

TEST_F(DeployTest, LongNamesPushTheBuildLineAndDroppedKeysAreListed) {
  dir_.write("compose.yaml",
             "name: demo\n"
             "services:\n"
             "  a-very-long-service1:\n"
             "    build: .\n"
             "    volumes: [\"data:/data\"]\n"
             "  b:\n"
             "    image: redis\n"
             "    profiles: [cache]\n"
             "volumes:\n"
             "  data: {}\n");
  dir_.write("Dockerfile", "FROM scratch\n");
  ASSERT_TRUE(run({"--dry-run", "--app", "x", "--profile", "cache"}).ok());
  const std::string o = out();
  EXPECT_TRUE(std::regex_search(
      o, std::regex("\n  build a-very-long-service1 \\.  sha256:[0-9a-f]{12}  \\([0-9]+ B\\)\n")))
      << o;
  EXPECT_NE(o.find("Services:     a-very-long-service1, b\n"
                   "Partial:      yes \u2014 a running service this revision omits keeps its tasks\n"
                   "Dropped:      3 keys the platform does not act on\n"
                   "  top-level key \"volumes\"\n"
                   "  service \"a-very-long-service1\": key \"volumes\"\n"
                   "  service \"b\": key \"profiles\"\n"
                   "\n"
                   "dry-run: packaged but not uploaded\n"),
            std::string::npos)
      << o;
}

TEST_F(DeployTest, OneDroppedKey) {
  dir_.write(
      "compose.yaml",
      "name: demo\nservices:\n  db:\n    image: postgres\n  web:\n    image: nginx\n    depends_on: [db]\n");
  ASSERT_TRUE(run({"--dry-run", "--app", "x"}).ok());
  EXPECT_NE(
      out().find("Dropped:      1 key the platform does not act on\n  service \"web\": key \"depends_on\"\n"),
      std::string::npos)
      << out();
}

struct EarlyFailure {
  const char* name;
  std::vector<std::string> args;
  const char* project;
  const char* want;
};

class DeployEarlyFailureTest : public DeployTest, public testing::WithParamInterface<EarlyFailure> {};

// These fail before anything is printed.
TEST_P(DeployEarlyFailureTest, NothingPrinted) {
  const EarlyFailure& c = GetParam();
  dir_.write("compose.yaml", kOneService);
  if (c.project) dir_.write(".zv.yml", c.project);
  auto st = run(c.args);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), c.want);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeployEarlyFailureTest,
    testing::Values(
        EarlyFailure{
            "EmptyApp",
            {"--app", ""},
            "app: ignored\n",
            "no application: pass --app <slug>, set `app:` in .zv.yml, or run inside a named directory"},
        EarlyFailure{
            "ProfileAndService",
            {"--app", "x", "--profile", "a", "--service", "b"},
            nullptr,
            "--profile and --service cannot be used together: use --profile to pick a group the compose "
            "file defines, or --service to name services one by one"},
        EarlyFailure{"BadAnswer",
                     {"--app", "x", "--on-interrupt", "later"},
                     nullptr,
                     "--on-interrupt: \"later\" is not \"detach\" or \"terminate\""}),
    [](const testing::TestParamInfo<EarlyFailure>& i) { return std::string(i.param.name); });

TEST_F(DeployTest, ProjectAnswerFailureNamesTheFile) {
  dir_.write("compose.yaml", kOneService);
  const std::string path = dir_.write(".zv.yml", "on-interrupt: never\n");
  auto st = run({"--app", "x", "--dry-run"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "on-interrupt in " + path + ": \"never\" is not \"detach\" or \"terminate\"");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(DeployTest, LoadFailureStopsTheSpinnerWithoutALine) {
  auto st = run({"--dry-run", "--app", "x"});
  ASSERT_FALSE(st.ok());
  // No Compose file to discover: the loader's own error, unchanged.
  EXPECT_EQ(st.error().message(), "compose options: no configuration file provided: not found");
  EXPECT_EQ(out_.str(),
            "Application:  x\nEndpoint:     https://api.zarvo.com\nReading the compose project\u2026\n");
}

TEST_F(DeployTest, UnknownServiceComesBackUnchanged) {
  dir_.write("compose.yaml", kOneService);
  auto st = run({"--dry-run", "--app", "x", "--service", "api"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "no service named \"api\"; the compose file defines web");
}

TEST_F(DeployTest, WithoutDryRunTheSubmissionRuns) {
  dir_.write("compose.yaml", kOneService);
  dir_.write("web/Dockerfile", "FROM scratch\n");
  dir_.write(".zv.yml", "app: shop\ndeployment: prod\ndry-run: true\non-interrupt: detach\n");
  std::optional<deploy::Plan> seen;
  settings_.hooks.deploy.submit = [&seen](deploy::DeployRun& run) -> base::Status {
    seen = std::move(run.plan);
    return {};
  };
  auto st = run({"--dry-run=false", "--service", "web"});
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->app, "shop");
  EXPECT_EQ(seen->appSource, "project file");
  EXPECT_EQ(seen->deployment, "prod");
  EXPECT_EQ(seen->deploymentSource, "project file");
  EXPECT_FALSE(seen->dryRun);
  EXPECT_EQ(seen->onInterrupt, "detach");
  EXPECT_TRUE(seen->bundle.Partial);
  ASSERT_EQ(seen->bundle.Contexts.size(), 1u);
  EXPECT_EQ(seen->bundle.Contexts[0].Service, "web");
  EXPECT_EQ(out_.str().find("dry-run:"), std::string::npos);
}

TEST_F(DeployTest, WithoutDryRunAndNoTokenTheSubmissionAsksForOne) {
  dir_.write("compose.yaml", kOneService);
  dir_.write("web/Dockerfile", "FROM scratch\n");
  auto st = run({"--app", "x"});
  ASSERT_FALSE(st.ok());
  // The input ended before a token was pasted: the refusal wraps the prompt's error.
  EXPECT_EQ(st.error().message().rfind(
                "no API token: run `zv login`, pass --token, set $ZV_TOKEN, or put `token:` in .zv.yml: ", 0),
            0u)
      << st.error().message();
  EXPECT_TRUE(base::is(st.error(), base::ErrEndOfInput)) << st.error().message();
  // The plan is printed in full first, then the missing token is named.
  const std::string o = out_.str();
  const size_t plan = o.find("Services:     web\n");
  ASSERT_NE(plan, std::string::npos) << o;
  EXPECT_EQ(o.find("\nNo API token configured for https://api.zarvo.com\n\n"),
            plan + strlen("Services:     web\n"))
      << o;
  EXPECT_EQ(o.find("dry-run:"), std::string::npos);
}

TEST_F(DeployTest, DryRunWarnsOfTheProjectFileToken) {
  dir_.write("compose.yaml", kOneService);
  dir_.write("web/Dockerfile", "FROM scratch\n");
  const std::string path = dir_.write(".zv.yml", "token: zv_secret_in_file\n");
  ASSERT_TRUE(run({"--dry-run", "--app", "x"}).ok());
  EXPECT_EQ(err_.str(),
            "warning: using the API token in " + path +
                " \u2014 exclude it via .dockerignore so it isn't packed into the build context\n");
  EXPECT_EQ(out_.str().find("zv_secret_in_file"), std::string::npos);
  err_.clear();
  zvtest::ScopedEnv token("ZV_TOKEN", "zv_from_env");
  ASSERT_TRUE(run({"--dry-run", "--app", "x"}).ok());
  EXPECT_EQ(err_.str(), "");
}

TEST_F(DeployTest, HelpNamesTheValues) {
  ASSERT_TRUE(run({"--help"}).ok());
  const std::string h = out_.str();
  EXPECT_EQ(h.rfind("Loads the local Compose project, packs every build context", 0), 0u) << h;
  for (const char* line :
       {"\n      --app string            target application slug (default: the repository directory name)\n",
        "\n  -d, --detach                return as soon as the upload is accepted, without waiting for the "
        "build "
        "and rollout\n",
        "\n      --on-interrupt answer   the answer a second Ctrl-C, or a signal with no terminal, runs: "
        "detach or "
        "terminate (default: on-interrupt in .zv.yml, else terminate)\n",
        "\n      --profile profile       deploy the services of this compose profile, and the services that "
        "have "
        "no profile. Keeps every other running service\n",
        "\n      --service service       deploy only this service; repeat the flag to name more. Keeps every "
        "other "
        "running service. Not with --profile\n"})
    EXPECT_NE(h.find(line), std::string::npos) << line;
  out_.clear();
  ASSERT_TRUE(root()->Execute(base::Context::Background(), {"--help"}).ok());
  EXPECT_NE(
      out_.str().find("\n  deploy      Package docker-compose + build contexts and upload a Deployment\n"),
      std::string::npos)
      << out_.str();
}

TEST_F(DeployTest, ServiceValuesKeepCommas) {
  dir_.write("compose.yaml", kOneService);
  auto st = run({"--dry-run", "--app", "x", "--service", "web,api"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "no service named \"web,api\"; the compose file defines web");
}

// Names from a cloned repository's .zv.yml and a build-context directory's own
// name reach the plan with their control characters escaped.
TEST_F(DeployTest, ControlCharactersInThePlanAreEscaped) {
  dir_.write("compose.yaml", "name: demo\nservices:\n  web:\n    build: \"./we\\eb\\r\"\n");
  dir_.write(
      "we\x1b"
      "b\r/Dockerfile",
      "FROM scratch\n");
  dir_.write(".zv.yml",
             "app: \"sh\\e[2Jop\"\n"
             "deployment: \"ma\\rin\"\n"
             "endpoint: \"http://127.0.0.1:9/\\e]0;x\\a\"\n");
  ASSERT_TRUE(run({"--dry-run"}).ok());
  const std::string o = out();
  EXPECT_EQ(o.find('\x1b'), std::string::npos) << o;
  EXPECT_EQ(o.find('\r'), std::string::npos) << o;
  EXPECT_EQ(o.find('\a'), std::string::npos) << o;
  EXPECT_EQ(o.rfind("Application:  sh\\x1b[2Jop  (from .zv.yml)\n"
                    "Deployment:   ma\\rin  (from .zv.yml)\n"
                    "Endpoint:     http://127.0.0.1:9/\\x1b]0;x\\a\n",
                    0),
            0u)
      << o;
  EXPECT_TRUE(
      std::regex_search(o, std::regex("\n  build web              we\\\\x1bb\\\\r  sha256:[0-9a-f]{12}  ")))
      << o;
}

// The notes: one line each on standard error, beside the plan, whether or not
// it is a dry run; the plan itself is unchanged. A .env alone says nothing: only
// a variable that interpolation found unset and .env defines brings its note.
struct NoteCase {
  const char* name;
  bool dotEnv;                          // a .env beside the Compose file, defining TAG
  bool usesTag;                         // the Compose file uses ${TAG}, which is unset
  std::optional<std::string> profiles;  // COMPOSE_PROFILES
  std::vector<std::string> args;        // beyond --app x
  std::string want;                     // standard error
};

constexpr const char* kTagWarning =
    "warning: variable TAG is not set and is interpolated as an empty string (first use: compose.yaml:7)\n";
constexpr const char* kEnvNote =
    "note: .env is not used for ${\u2026} interpolation \u2014 zv interpolates from the process environment "
    "only; "
    "export TAG or pass it in the environment\n";
constexpr const char* kProfilesNote = "note: COMPOSE_PROFILES is ignored \u2014 pass --profile to deploy a profile\n";

class DeployNoteTest : public DeployTest, public testing::WithParamInterface<NoteCase> {};

TEST_P(DeployNoteTest, Notes) {
  const NoteCase& c = GetParam();
  zvtest::ScopedEnv profiles("COMPOSE_PROFILES", c.profiles);
  zvtest::ScopedEnv tag("TAG", std::nullopt);
  dir_.write("compose.yaml",
             std::string("name: demo\nservices:\n  db:\n    image: postgres\n    profiles: [cache]\n"
                         "  web:\n    image: nginx") +
                 (c.usesTag ? "${TAG}" : "") + "\n");
  if (c.dotEnv) dir_.write(".env", "TAG=1\n");
  bool submitted = false;
  settings_.hooks.deploy.submit = [&submitted](deploy::DeployRun&) -> base::Status {
    submitted = true;
    return {};
  };
  for (bool dryRun : {true, false}) {
    SCOPED_TRACE(dryRun ? "dry run" : "submission");
    out_.clear(), err_.clear(), submitted = false;
    std::vector<std::string> args = {"--app", "x"};
    if (dryRun) args.push_back("--dry-run");
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(run(args).ok());
    EXPECT_EQ(submitted, !dryRun);
    EXPECT_EQ(err_.str(), c.want);
    EXPECT_EQ(
        out_.str().rfind("Application:  x\nEndpoint:     https://api.zarvo.com\nReading the compose", 0), 0u)
        << out_.str();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeployNoteTest,
    testing::Values(
        NoteCase{"None", false, false, std::nullopt, {}, ""},
        NoteCase{"DotEnvNotNeeded", true, false, std::nullopt, {}, ""},
        NoteCase{"UnsetWithoutDotEnv", false, true, std::nullopt, {}, kTagWarning},
        NoteCase{"DotEnv", true, true, std::nullopt, {}, std::string(kTagWarning) + kEnvNote},
        NoteCase{"Profiles", false, false, "cache", {}, kProfilesNote},
        NoteCase{"Both", true, true, "cache", {}, std::string(kProfilesNote) + kTagWarning + kEnvNote},
        NoteCase{"ProfilesWithService", false, false, "cache", {"--service", "web"}, kProfilesNote},
        NoteCase{"ProfilesWithProfileOption", false, false, "cache", {"--profile", "cache"}, ""},
        NoteCase{"EmptyProfiles", false, false, "", {}, ""}),
    [](const testing::TestParamInfo<NoteCase>& i) { return std::string(i.param.name); });

TEST_F(DeployTest, DotEnvNoteLooksBesideTheFirstComposeFile) {
  zvtest::ScopedEnv tag("TAG", std::nullopt);
  dir_.write("deploy/compose.yaml", "name: demo\nservices:\n  db:\n    image: postgres\n");
  dir_.write("deploy/.env", "TAG=1\n");
  dir_.write("other/extra.yaml", "services:\n  db:\n    environment: [A=$TAG]\n");
  dir_.write("other/.env", "TAG=2\n");
  ASSERT_TRUE(run({"--dry-run", "--app", "x", "-f", "other/extra.yaml", "-f", "deploy/compose.yaml"}).ok());
  EXPECT_EQ(
      err_.str(),
      "warning: variable TAG is not set and is interpolated as an empty string (first use: extra.yaml:3)\n" +
          std::string(kEnvNote));
  err_.clear();
  ASSERT_TRUE(run({"--dry-run", "--app", "x", "-f", "deploy/compose.yaml", "-f", "other/extra.yaml"}).ok());
  EXPECT_EQ(err_.str(),
            "warning: variable TAG is not set and is interpolated as an empty string (first use: " +
                dir_.join("other/extra.yaml") + ":3)\n" + std::string(kEnvNote));
  err_.clear();
  dir_.write("up/compose.yaml", "name: demo\nservices:\n  db:\n    image: postgres:$TAG\n");
  auto st = run({"--dry-run", "--app", "x", "-f", "up/compose.yaml"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "load compose project: " + dir_.join("up/compose.yaml") +
                ":4: service \"db\": image \"postgres:\" has an empty tag (variable TAG is not set)");
  EXPECT_EQ(err_.str(), "");
}

TEST(PlanNotes, Table) {
  zvtest::ScopedEnv unset("COMPOSE_PROFILES", std::nullopt);
  EXPECT_TRUE(deploy::planNotes("").empty());
  zvtest::ScopedEnv set("COMPOSE_PROFILES", "a,b");
  EXPECT_EQ(deploy::planNotes(""), std::vector<std::string>{std::string(kProfilesNote, strlen(kProfilesNote) - 1)});
  EXPECT_TRUE(deploy::planNotes("a").empty());
}

}  // namespace
}  // namespace zv::cli
