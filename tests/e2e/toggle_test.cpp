// `zv start` and `zv stop` against the dev platform: the names they resolve,
// the lines they print, the state they leave, and the platform's refusals
// rewritten as advice.
#include <signal.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/platform_child.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

using zve2e::expectSeededTokenAndJSON;
using zve2e::Platform;
using zve2e::runZv;
using zve2e::zvOptions;
using Lines = std::vector<std::string>;
using nlohmann::json;

// The seeded state with change applied, for a platform of its own.
std::string seededWith(const std::function<void(json&)>& change) {
  Platform seeded;
  json state = seeded.state();
  change(state);
  return state.dump();
}

json revision(const json& state, const std::string& id) {
  for (const auto& a : state["applications"])
    for (const auto& r : a["revisions"])
      if (r["id"] == id) return r;
  ADD_FAILURE() << "no revision " << id;
  return json::object();
}

TEST(Stop, CountsTheRevisionsTakenDown) {
  Platform p;
  ASSERT_FALSE(p.url().empty());
  auto r = runZv(p, {"stop", "main", "--app", "web"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Stopping web/main \u2014 1 revision\n");
  json rev = revision(p.state(), "rev_web0002");
  EXPECT_EQ(rev["status"], "built");
  EXPECT_EQ(rev["running"], false);

  r = runZv(p, {"stop", "main", "--app", "web"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Stopping web/main \u2014 0 revisions\n");
  EXPECT_EQ(p.requestLines(), (Lines{"POST /cli/applications/web/deployments/main/stop",
                                     "POST /cli/applications/web/deployments/main/stop"}));
  expectSeededTokenAndJSON(p);
}

TEST(Stop, TwoRevisionsArePlural) {
  Platform p(seededWith([](json& s) {
    for (auto& a : s["applications"])
      for (auto& r : a["revisions"])
        if (r["id"] == "rev_web0001") r["running"] = true;
  }));
  auto r = runZv(p, {"stop", "main", "--app", "web"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Stopping web/main \u2014 2 revisions\n");
}

TEST(Start, DetachedPrintsTheRevisionAndDoesNotWatch) {
  Platform p;
  ASSERT_EQ(runZv(p, {"stop", "main", "--app", "web"}).status, 0);
  for (const char* detach : {"-d", "--detach"}) {
    auto r = runZv(p, {"start", "main", "--app", "web", detach});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Starting web/main \u2014 revision #2\n");
    // The second start finds the first one's revision on its way up.
    if (std::string(detach) == "-d") {
      ASSERT_EQ(runZv(p, {"stop", "main", "--app", "web"}).status, 0);
    }
  }
  EXPECT_EQ(p.requestLines(), (Lines{"POST /cli/applications/web/deployments/main/stop",
                                     "POST /cli/applications/web/deployments/main/activate",
                                     "POST /cli/applications/web/deployments/main/stop",
                                     "POST /cli/applications/web/deployments/main/activate"}));
  expectSeededTokenAndJSON(p);
}

// Watched to "running" by the rollout watch: the phase line, the platform's
// closing sentence and the endpoints; the record has no URL.
TEST(Start, WatchedUntilRunning) {
  // Steps long enough that the watch joins before the rollout begins.
  Platform p("", {}, {"--step-ms", "300"});
  ASSERT_EQ(runZv(p, {"stop", "main", "--app", "web"}).status, 0);
  zvtest::TempDir home;
  auto r =
      zvtest::RunProgram(ZV_BINARY, zvOptions(p, home, {"start", "main", "--app", "web"}).withTimeout(60s));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  static const std::regex kOut(
      "Starting web/main \u2014 revision #2\n"
      "Waiting for the rollout\u2026\n"
      "\\[[^\\]]+\\] Rolled out in [0-9]+s\n"
      "\n"
      "Deployment #2 of web/main is running\\.\n"
      "\n"
      "Endpoints:\n"
      "  web  https://rev_web0002\\.zarvo\\.localhost\n");
  EXPECT_TRUE(std::regex_match(r.out, kOut)) << r.out;
  EXPECT_EQ(revision(p.state(), "rev_web0002")["status"], "running");
  bool followed = false;
  for (const auto& line : p.requestLines())
    followed = followed || line == "GET /cli/applications/web/deployments/rev_web0002/progress";
  EXPECT_TRUE(followed) << testing::PrintToString(p.requestLines());
}

std::string crlfToLf(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
  return out;
}

class StartSignal : public testing::TestWithParam<int> {};

// The watch after start intercepts no signal: Ctrl-C only stops the watching
// (status 0), SIGTERM ends it with 143; the revision carries on either way.
TEST_P(StartSignal, StopsTheWatchOnly) {
  const int sig = GetParam();
  Platform p;
  ASSERT_EQ(runZv(p, {"stop", "main", "--app", "web"}).status, 0);
  zvtest::TempDir home;
  auto pty =
      zvtest::PtyChild::Start(ZV_BINARY, zvOptions(p, home, {"start", "main", "--app", "web"}), 24, 200);
  ASSERT_TRUE(pty->waitForOutput("Starting web/main \u2014 revision #2", 20s)) << pty->output();
  if (sig == SIGINT)
    pty->send("\x03");
  else
    pty->signal(sig);
  auto r = pty->wait();
  ASSERT_FALSE(r.timedOut);
  const std::string out = crlfToLf(r.out);
  if (sig == SIGINT) {
    EXPECT_EQ(r.status, 0) << out;
    EXPECT_NE(
        out.find(
            "\nThe deploy carries on without this terminal \u2014 watch deployment #2 on the platform\n"),
        std::string::npos)
        << out;
  } else {
    EXPECT_EQ(r.status, 143) << out;
    EXPECT_NE(out.find("zv: zv received SIGTERM before the deploy finished\n"
                       "The outcome is not known; watch deployment #2 on the platform\n"),
              std::string::npos)
        << out;
  }
  EXPECT_EQ(out.find("Choose d or t"), std::string::npos) << "no interrupt question after start: " << out;
  for (const auto& line : p.requestLines()) {
    EXPECT_EQ(line.find("/cancel"), std::string::npos) << line;
    EXPECT_EQ(line.find("/detach"), std::string::npos) << line;
    EXPECT_EQ(line.find("onInterrupt"), std::string::npos) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, StartSignal, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& i) {
                           return std::string(i.param == SIGINT ? "Sigint" : "Sigterm");
                         });

TEST(Start, WithoutCreditSaysTheBalanceAndWhereToTopUp) {
  Platform p;
  auto r = runZv(p, {"start", "main", "--app", "api", "--org", "acme", "-d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, fmt::format("zv: organization \"acme\" has run out of credit\n"
                               "Balance: $0.00. Top up at {}/billing/acme\n",
                               p.url()));
  EXPECT_EQ(p.requestLines(), Lines{"POST /cli/applications/api/deployments/main/activate?org=acme"});
}

TEST(Start, WithoutCreditAndNoBalanceInTheAnswer) {
  Platform p(seededWith([](json& s) {
    for (auto& o : s["organizations"])
      if (o["slug"] == "acme") o["hidesBalance"] = true;
  }));
  auto r = runZv(p, {"start", "main", "--app", "api", "--org", "acme"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, fmt::format("zv: organization \"acme\" has run out of credit\n"
                               "Balance: unknown. Top up at {}/billing/acme\n",
                               p.url()));
}

TEST(Stop, IsNeverCreditGated) {
  Platform p;
  auto r = runZv(p, {"stop", "main", "--app", "api", "--org", "acme"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Stopping api/main \u2014 0 revisions\n");
}

TEST(Toggle, AnAmbiguousApplicationNamesTheOrganizations) {
  Platform p;
  for (const char* verb : {"start", "stop"}) {
    auto r = runZv(p, {verb, "main", "--app", "api"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "zv: application \"api\" exists in several organizations; name one with org\n"
              "Pass --org with one of: [ada acme]\n")
        << verb;
  }
  auto r = runZv(p, {"stop", "main", "--app", "api", "--org", "ada"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Stopping api/main \u2014 1 revision\n");

  zvtest::TempDir home;
  home.write(".zv.yml", "org: ada\napp: api\ndeployment: main\n");
  r = zvtest::RunProgram(ZV_BINARY, zvOptions(p, home, {"start", "-d"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Starting api/main \u2014 revision #1\n");
  EXPECT_EQ(p.requestLines(), (Lines{"POST /cli/applications/api/deployments/main/activate",
                                     "POST /cli/applications/api/deployments/main/stop",
                                     "POST /cli/applications/api/deployments/main/stop?org=ada",
                                     "POST /cli/applications/api/deployments/main/activate?org=ada"}));
}

TEST(Toggle, AnUnknownDeploymentGetsThePlatformsRefusal) {
  Platform p;
  for (const char* verb : {"start", "stop"}) {
    auto r = runZv(p, {verb, "nope", "--app", "web"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zv: deployment \"nope\" not found in application \"web\"\n") << verb;
  }
}

TEST(Toggle, StartingWhatRunsIsRefused) {
  Platform p;
  auto r = runZv(p, {"start", "main", "--app", "web", "-d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zv: deployment \"main\" is already running\n");
}

struct OldCase {
  const char* name;
  std::string fault;
  std::string verb;
};

class ToggleOldPlatform : public testing::TestWithParam<OldCase> {};

TEST_P(ToggleOldPlatform, SaysTheCommandNeedsANewerPlatform) {
  const OldCase& c = GetParam();
  Platform p("", {c.fault});
  auto r = runZv(p, {c.verb, "main", "--app", "web"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, fmt::format("zv: {} cannot switch a deployment {} \u2014 `zv {}` needs a newer platform\n",
                               p.url(), c.verb, c.verb));
}

INSTANTIATE_TEST_SUITE_P(Routes, ToggleOldPlatform,
                         ::testing::Values(OldCase{"StartWithoutCli", "old,route=/cli*", "start"},
                                           OldCase{"StopWithoutCli", "old,route=/cli*", "stop"},
                                           OldCase{"StartWithoutTheRoute", "old,route=*/activate", "start"},
                                           OldCase{"StopWithoutTheRoute", "old,route=*/stop", "stop"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Toggle, TheDeploymentComesFromTheBranch) {
  Platform p;
  zvtest::TempDir home;
  home.write(".git/HEAD", "ref: refs/heads/Feature/Login\n");
  auto r = zvtest::RunProgram(ZV_BINARY, zvOptions(p, home, {"stop", "--app", "web"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Stopping web/feature-login \u2014 0 revisions\n");
  EXPECT_EQ(p.requestLines(), Lines{"POST /cli/applications/web/deployments/feature-login/stop"});
}

TEST(Toggle, RefusalsBeforeAnyRequest) {
  Platform p;
  zvtest::TempDir home;
  for (const char* verb : {"start", "stop"}) {
    auto r = zvtest::RunProgram(ZV_BINARY, zvOptions(p, home, {verb, "--app", "web"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zv: no deployment: name one, set `deployment:` in .zv.yml, or run on a branch\n")
        << verb;

    r = zvtest::RunProgram(ZV_BINARY, zvOptions(p, home, {verb, "main", "--app="}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.err,
        "zv: no application: pass --app <slug>, set `app:` in .zv.yml, or run inside a named directory\n")
        << verb;

    auto noToken = zvOptions(p, home, {verb, "main", "--app", "web"});
    noToken.env.erase("ZV_TOKEN");
    r = zvtest::RunProgram(ZV_BINARY, noToken.withoutEnv("ZV_TOKEN"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "zv: no API token: run `zv login`, pass --token, set $ZV_TOKEN, or put `token:` in .zv.yml\n")
        << verb;

    r = zvtest::RunProgram(ZV_BINARY, zvOptions(p, home, {verb, "a", "b", "--app", "web"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("zv: ", 0), 0u) << r.err;
  }
  EXPECT_EQ(p.requestLines(), Lines{});
}

TEST(Start, OnATerminalTheTopUpAddressIsALink) {
  Platform p;
  zvtest::TempDir home;
  auto pty = zvtest::PtyChild::Start(
      ZV_BINARY, zvOptions(p, home, {"start", "main", "--app", "api", "--org", "acme"}), 24, 200);
  auto r = pty->wait();
  EXPECT_EQ(r.status, 1);
  const std::string url = p.url() + "/billing/acme";
  EXPECT_NE(r.out.find("Top up at \033]8;;" + url + "\033\\"), std::string::npos)
      << testing::PrintToString(r.out);
}

}  // namespace
