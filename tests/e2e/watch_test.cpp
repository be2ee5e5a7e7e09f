// The rollout watch and its interrupt handling through a real process: the
// test entry (zv's own entry with hidden upload and watch commands) uploads a
// small project to the dev platform and follows the revision it created, on
// pipes or on a pseudo-terminal, under the platform's fault injection and
// real signals. Each outcome row is checked with its exact text and status.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/platform_child.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using zve2e::Platform;

constexpr const char* kDone = "[Z\u283FV] ";
constexpr const char* kLost = "Lost the connection. Joining the deploy again.\n";

std::string crlfToLf(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
  return out;
}

// Durations as "Ns": the exact figures depend on the machine's pace.
std::string anyDurations(const std::string& s) {
  static const std::regex d(R"(\b(\d+h)?(\d+m)?\d+s\b)");
  return std::regex_replace(s, d, "Ns");
}

size_t count(const std::string& s, const std::string& needle) {
  size_t n = 0;
  for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
  return n;
}

// One revision as the upload answered it.
struct Rev {
  std::string id;
  std::string seq;
  std::string url;
};

class WatchTest : public testing::Test {
 protected:
  // A platform whose steps last stepMs, with the given faults.
  void start(int stepMs, const std::vector<std::string>& faults = {}, int pingMs = 5000) {
    platform_ = std::make_unique<Platform>(
        "", faults,
        std::vector<std::string>{"--step-ms", std::to_string(stepMs), "--ping-ms", std::to_string(pingMs)});
    ASSERT_FALSE(platform_->url().empty()) << "the dev platform did not start";
  }
  // compose.yaml with the web service built from ./web; ports and a failure as asked.
  void project(bool ports = true, const std::string& fail = "") {
    std::string yaml = "services:\n  web:\n    build: ./web\n";
    if (ports) yaml += "    ports:\n      - \"8080\"\n      - \"5432:5432\"\n";
    if (!fail.empty()) yaml += "x-devplatform-fail: " + fail + "\n";
    home_.write("compose.yaml", yaml);
    home_.write("web/Dockerfile", "FROM alpine:3.20\nCOPY . /app\n");
    home_.write("web/main.txt", "hello\n");
  }
  zvtest::RunOptions options(std::vector<std::string> args) {
    return zve2e::zvOptions(*platform_, home_, std::move(args))
        .withEnv("ZV_TEST_SLEEP_LOG", home_.join("sleeps.log"))
        .withEnv("ZV_TEST_BROWSER_LOG", home_.join("browser.log"))
        .withEnv("TERM", "xterm")
        .withTimeout(60s);
  }
  zvtest::RunResult run(std::vector<std::string> args) {
    return zvtest::RunProgram(ZV_WATCH_ENTRY_BINARY, options(std::move(args)));
  }
  // Uploads the project as a new revision of web/main.
  Rev upload(bool force = false) {
    std::vector<std::string> args = {"__upload", "web", "main", "web"};
    if (force) args.insert(args.begin() + 1, "--force");
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    Rev rev;
    in >> rev.id >> rev.seq >> rev.url;
    return rev;
  }
  std::vector<std::string> watchArgs(const Rev& rev, std::vector<std::string> flags = {}) {
    std::vector<std::string> args = {"__watch"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), {"web", rev.id, rev.seq, rev.url});
    return args;
  }
  // The revision's status as the platform holds it.
  std::string statusOf(const Rev& rev) {
    nlohmann::json state = platform_->state();
    for (const auto& app : state["applications"])
      for (const auto& r : app["revisions"])
        if (r.value("id", "") == rev.id) return r.value("status", "");
    return "";
  }
  bool waitForStatus(const Rev& rev, const std::string& status, std::chrono::seconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (statusOf(rev) == status) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void post(const std::string& path, const std::string& body) {
    httplib::Client c(platform_->url());
    c.set_bearer_token_auth(zve2e::kToken);
    auto r = c.Post(path, body, "application/json");
    ASSERT_TRUE(r) << path;
    ASSERT_LT(r->status, 300) << path << ": " << r->body;
  }
  std::vector<std::string> sleeps() {
    std::vector<std::string> out;
    std::ifstream in(home_.join("sleeps.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Requests whose path (without the query) ends in suffix.
  int requestsTo(const std::string& suffix) {
    int n = 0;
    for (const auto& r : platform_->requests()) {
      const std::string path = r.target.substr(0, r.target.find('?'));
      if (path.size() >= suffix.size() &&
          path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
        ++n;
    }
    return n;
  }
  std::string endpointsBlock() {
    return "\nEndpoints:\n  web  https://web--main--web.ada.zarvo.localhost\n  web  "
           "web.ada.tcp.zarvo.localhost:5432/tcp\n";
  }

  zvtest::TempDir home_;
  std::unique_ptr<Platform> platform_;
};

// ---- the rollout to its end ----

TEST_F(WatchTest, FullWatchWithBuildOutputAndEndpoints) {
  start(150);
  project();
  auto r = run({"__deploy", "web", "main", "web"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(anyDurations(r.out),
            std::string("Waiting for a build worker\u2026\n") + kDone + "Queued for Ns\nBuilding\u2026\n" +
                "  web | #1 [internal] load build definition from Dockerfile\n"
                "  web | #2 [1/3] FROM docker.io/library/alpine:3.20\n"
                "  web | #3 [2/3] COPY . /app\n"
                "  web | #4 [3/3] RUN make\n"
                "  web | #5 naming to registry.zarvo.localhost/web/web:4 done\n" +
                kDone + "Built in Ns\nWaiting for the rollout\u2026\n" + kDone + "Rolled out in Ns\n" +
                "\nDeployment #4 of web/main is running.\n" + endpointsBlock());
}

TEST_F(WatchTest, NoBuildLogs) {
  start(150);
  project();
  auto r = run({"__deploy", "--no-build-logs", "web", "main", "web"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(anyDurations(r.out),
            std::string("Waiting for a build worker\u2026\n") + kDone + "Queued for Ns\n" +
                "Building\u2026\n" + kDone + "Built in Ns\nWaiting for the rollout\u2026\n" + kDone +
                "Rolled out in Ns\n\nDeployment #4 of web/main is running.\n" + endpointsBlock());
}

TEST_F(WatchTest, FailedBuildExplainsWhyInFull) {
  start(150);
  project(true, "build");
  auto r = run({"__deploy", "--browser", "web", "main", "web"});
  EXPECT_EQ(r.status, 1);
  const std::string out = anyDurations(r.out);
  EXPECT_NE(
      out.find("  web | ERROR: process \"/bin/sh -c make\" did not complete successfully: exit code: 2\n" +
               std::string(kDone) + "Build failed after Ns\n\n"),
      std::string::npos)
      << r.out;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(r.err, m,
                       std::regex("zv: Deployment #4 of web/main failed: the build of service web failed at "
                                  "step 3/3 \\(RUN make\\): exit code 2\n"
                                  "Why, in full:  (http://127\\.0\\.0\\.1:\\d+/failures/(bld-[0-9a-f]+)) "
                                  "\\((bld-[0-9a-f]+)\\)\n")))
      << r.err;
  EXPECT_EQ(m[2], m[3]);
  EXPECT_EQ(home_.read("browser.log").value_or(""), m[1].str() + "\n");
}

TEST_F(WatchTest, RolledBackEndsTheRolloutPhase) {
  start(150);
  project(false, "rollback");
  auto r = run({"__deploy", "web", "main", "web"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(anyDurations(r.out).ends_with(std::string("Waiting for the rollout\u2026\n") + kDone +
                                            "Superseded by a newer revision after Ns\n\n"))
      << r.out;
  EXPECT_EQ(r.err, "zv: Deployment #4 of web/main was rolled back.\n");
}

TEST_F(WatchTest, FirstStatusRunningOpensNoSpinner) {
  start(20);
  project();
  Rev rev = upload();
  ASSERT_TRUE(waitForStatus(rev, "running"));
  auto r = run(watchArgs(rev));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\nDeployment #4 of web/main is running.\n" + endpointsBlock());
}

// ---- dropped connections ----

TEST_F(WatchTest, QuickDropsRejoinWithBackoff) {
  start(150, {"drop,route=*/progress,frames=1,times=3"});
  project();
  auto r = run({"__deploy", "web", "main", "web"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(r.out, kLost), 3u) << r.out;
  EXPECT_EQ(sleeps(), (std::vector<std::string>{"0", "1000", "2000"}));
  EXPECT_NE(r.out.find("\nDeployment #4 of web/main is running.\n"), std::string::npos) << r.out;
  EXPECT_EQ(requestsTo("/progress"), 4);
}

TEST_F(WatchTest, AConnectionOfTenSecondsResetsTheCount) {
  // Nothing happens on the platform for a minute: the first connection drops
  // at once, the second after twelve pings (a second apart), the third stays.
  start(60000, {"drop,route=*/progress,frames=1,times=1", "drop,route=*/progress,frames=12,after=1,times=1"},
        1000);
  project();
  auto child = zvtest::Child::Start(ZV_WATCH_ENTRY_BINARY, options({"__deploy", "web", "main", "web"}));
  ASSERT_TRUE(child->waitForOutput(std::string(kLost) + kLost, 30s)) << child->out();
  child->signal(SIGTERM);
  auto r = child->wait();
  EXPECT_EQ(sleeps(), (std::vector<std::string>{"0", "0"}));
  EXPECT_EQ(r.status, 130) << r.err;
}

struct EndedCase {
  const char* name;
  const char* fail;  // x-devplatform-fail
  bool supersede;    // a forced upload cancels the watched revision
  const char* status;
  int frames;  // frames of each connection before the cut: the replayed status is the last
  int code;
  const char* end;  // the error, or the end text on success
  bool noFailure = false;  // the ending carries no failure record ("Why, in full:")
};

class SixQuickDrops : public WatchTest, public testing::WithParamInterface<EndedCase> {};

TEST_P(SixQuickDrops, ThenThePlatformIsAskedHowItEnded) {
  const EndedCase& c = GetParam();
  start(c.supersede ? 60000 : 20, {std::string("drop,route=*/progress,frames=") + std::to_string(c.frames)});
  project(false, c.fail);
  Rev rev = upload();
  if (c.supersede) {
    home_.write("web/main.txt", "changed\n");
    (void)upload(true);
  }
  ASSERT_TRUE(waitForStatus(rev, c.status));
  auto r = run(watchArgs(rev));
  EXPECT_EQ(r.status, c.code) << r.err;
  EXPECT_EQ(count(r.out, kLost), 5u) << r.out;
  EXPECT_EQ(sleeps(), (std::vector<std::string>{"0", "1000", "2000", "4000", "8000"}));
  EXPECT_EQ(requestsTo("/progress"), 6);
  EXPECT_EQ(requestsTo("/deployments/" + rev.id), 1) << "one revision query";
  if (c.code == 0) {
    EXPECT_NE(r.out.find(std::string("\n") + c.end + "\n"), std::string::npos) << r.out;
  } else {
    EXPECT_EQ(r.err.substr(0, r.err.find("\nWhy")),
              std::string("zv: ") + c.end + (std::string(c.fail).empty() || c.noFailure ? "\n" : ""))
        << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, SixQuickDrops,
    testing::Values(
        EndedCase{"running", "", false, "running", 1, 0, "Deployment #4 is running."},
        EndedCase{
            "failed", "build", false, "failed", 2, 1,
            "Deployment #4 failed. the build of service web failed at step 3/3 (RUN make): exit code 2"},
        EndedCase{
            "cancelled", "", true, "cancelled", 1, 1,
            "Deployment #4 was cancelled, superseded by a forced re-upload before it finished. superseded by "
            "a forced re-upload"},
        EndedCase{"rolled_back", "rollback", false, "rolled_back", 1, 1,
                  "Deployment #4 was rolled back. the platform restored the previous revision", true}),
    [](const testing::TestParamInfo<EndedCase>& i) { return std::string(i.param.name); });

TEST_F(WatchTest, SixQuickDropsWhileBuildingReportTheClosedConnection) {
  start(60000, {"drop,route=*/progress,frames=1"}, 100);
  project();
  auto r = run({"__deploy", "web", "main", "web"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(count(r.out, kLost), 5u) << r.out;
  EXPECT_NE(r.out.find(std::string(kDone) + "Waiting for a build worker \u2014 stopped watching after"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(
      r.err,
      "zv: the connection to " + platform_->url() +
          " closed before the deploy finished\nNothing is known to be wrong with the revision; watch it "
          "at " +
          platform_->url() + "/apps/ada/web/revisions/4, or pass --detach to stop waiting on it\n");
}

TEST_F(WatchTest, AStreamClosedWithoutAStatus) {
  start(60000, {"hangup,route=*/progress,frames=0"});
  project();
  auto r = run({"__deploy", "web", "main", "web"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      r.err,
      "zv: the connection to " + platform_->url() +
          " closed before the deploy finished\nNothing is known to be wrong with the revision; watch it "
          "at " +
          platform_->url() + "/apps/ada/web/revisions/4, or pass --detach to stop waiting on it\n");
  EXPECT_EQ(requestsTo("/progress"), 1);
}

// ---- refused streams ----

// The revision was uploaded: a stream cut before any status is joined again
// as any later drop is, until the watch gives up with the watch hint.
TEST_F(WatchTest, AStreamCutBeforeAnyStatusIsJoinedAgain) {
  start(60000, {"drop,route=*/progress,frames=0"});
  project();
  auto r = run({"__deploy", "web", "main", "web"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(count(r.out, kLost), 5u) << r.out;
  EXPECT_NE(r.err.find("closed before the deploy finished"), std::string::npos) << r.err;
  EXPECT_EQ(requestsTo("/progress"), 6);
}

TEST_F(WatchTest, APlatformThatCannotBeReachedIsExplained) {
  start(60000);
  // A port nothing listens on: the stream cannot be opened at all.
  auto opts = options({"__watch", "web", "rev_x", "4"}).withEnv("ZV_ENDPOINT", "http://127.0.0.1:1");
  auto r = zvtest::RunProgram(ZV_WATCH_ENTRY_BINARY, opts);
  EXPECT_EQ(r.status, 1);
  // Each failed connection is joined again, as a drop, before the watch gives up.
  EXPECT_EQ(count(r.out, kLost), 5u) << r.out;
  EXPECT_EQ(r.err.rfind("zv: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("http://127.0.0.1:1"), std::string::npos) << r.err;
}

TEST_F(WatchTest, OldPlatformOnTheFirstProgressRequest) {
  start(60000, {"old,route=*/progress"});
  project();
  auto r = run({"__deploy", "web", "main", "web"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zv: " + platform_->url() +
                       " cannot stream a deploy's progress \u2014 following one needs a newer platform\n"
                       "The revision was uploaded and is building; watch it at " +
                       platform_->url() +
                       "/apps/ada/web/revisions/4, or pass --detach to stop waiting on it\n");
}

TEST_F(WatchTest, OldPlatformAfterAStatusIsADrop) {
  start(150, {"drop,route=*/progress,frames=1,times=1", "old,route=*/progress,after=1,times=1"});
  project();
  auto r = run({"__deploy", "web", "main", "web"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(r.out, kLost), 2u) << r.out;
  EXPECT_NE(r.out.find("\nDeployment #4 of web/main is running.\n"), std::string::npos) << r.out;
}

TEST_F(WatchTest, UnavailableWithRetryAfter) {
  start(60000, {"unavailable,route=*/progress,retryAfter=30"});
  project();
  auto r = run({"__deploy", "web", "main", "web"});
  EXPECT_EQ(r.status, 1);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.err, m,
                               std::regex("zv: (.+) Try again in 30s\\.\nThe revision was uploaded and is "
                                          "building; watch it at (.+)\n")))
      << r.err;
  EXPECT_EQ(m[2], platform_->url() + "/apps/ada/web/revisions/4");
}

TEST_F(WatchTest, AmbiguousApplicationNamesTheOrganizations) {
  start(60000);
  auto r = run({"__watch", "api", "rev_x", "1"});
  EXPECT_EQ(r.status, 1);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(r.err, m, std::regex("zv: (.+)\nPass --org with one of: \\[(acme ada|ada acme)\\]\n")))
      << r.err;
}

// ---- interrupts on a terminal ----

class TerminalInterrupt : public WatchTest {
 protected:
  // Starts the deploy on a terminal and waits for its first spinner.
  std::unique_ptr<zvtest::PtyChild> deploy(std::vector<std::string> flags = {}, bool ci = false) {
    start(60000);
    project();
    std::vector<std::string> args = {"__deploy"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), {"web", "main", "web"});
    auto opts = options(args);
    if (ci) opts.withEnv("CI", "1");
    auto pty = zvtest::PtyChild::Start(ZV_WATCH_ENTRY_BINARY, opts);
    EXPECT_TRUE(pty->waitForOutput("Waiting for a build worker", 30s)) << pty->output();
    return pty;
  }
  // Ctrl-C, then the question.
  void interrupt(zvtest::PtyChild& pty, const std::string& fallback) {
    pty.send("\x03");
    EXPECT_TRUE(pty.waitForOutput("Choose d or t. Enter or Ctrl-C again: " + fallback + ". ", 10s))
        << pty.output();
  }
  std::string question(const std::string& fallback) {
    return "\nThe deploy is still running on the platform.\n"
           "  d) detach     stop watching, and let the deploy carry on (exit 0)\n"
           "  t) terminate  cancel the rollout, and keep the previous revision up (exit 130)\n"
           "Choose d or t. Enter or Ctrl-C again: " +
           fallback + ". ";
  }
  void expectDetached(const zvtest::RunResult& r) {
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(crlfToLf(r.out).find("\nThe deploy carries on without this terminal \u2014 watch it at "),
              std::string::npos)
        << r.out;
    EXPECT_EQ(requestsTo("/detach"), 1);
    EXPECT_EQ(requestsTo("/cancel"), 0);
  }
  void expectCancelled(const zvtest::RunResult& r) {
    EXPECT_EQ(r.status, 130) << r.out;
    const std::string out = crlfToLf(r.out);
    EXPECT_NE(out.find("Cancelled revision #4\n"), std::string::npos) << out;
    EXPECT_NE(out.find("zv: the rollout of revision #4 is cancelled; the previous revision stays up\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(requestsTo("/cancel"), 1);
  }
};

TEST_F(TerminalInterrupt, AnsweredDetach) {
  auto pty = deploy();
  interrupt(*pty, "terminate");
  pty->send("D\n");
  auto r = pty->wait();
  expectDetached(r);
  EXPECT_NE(crlfToLf(r.out).find("Waiting for a build worker \u2014 stopped watching after"),
            std::string::npos)
      << r.out;
  EXPECT_NE(crlfToLf(r.out).find(question("terminate")), std::string::npos) << r.out;
}

TEST_F(TerminalInterrupt, AnsweredTerminate) {
  auto pty = deploy({"--on-interrupt", "detach"});
  interrupt(*pty, "detach");
  pty->send("t\n");
  expectCancelled(pty->wait());
}

TEST_F(TerminalInterrupt, AnUnknownAnswerAsksAgain) {
  auto pty = deploy();
  interrupt(*pty, "terminate");
  pty->send("x\n");
  ASSERT_TRUE(pty->waitForOutput("Choose d or t: ", 10s)) << pty->output();
  pty->send("d\n");
  expectDetached(pty->wait());
}

TEST_F(TerminalInterrupt, EnterRunsTheFallback) {
  {
    auto pty = deploy();
    interrupt(*pty, "terminate");
    pty->send("\n");
    expectCancelled(pty->wait());
  }
  auto pty = deploy({"--on-interrupt", "detach"});
  interrupt(*pty, "detach");
  pty->send("\n");
  expectDetached(pty->wait());
}

TEST_F(TerminalInterrupt, ASecondCtrlCRunsTheFallback) {
  auto pty = deploy({"--on-interrupt", "detach"});
  interrupt(*pty, "detach");
  pty->send("\x03");
  expectDetached(pty->wait());
}

TEST_F(TerminalInterrupt, SigtermWhileAskingTerminates) {
  auto pty = deploy({"--on-interrupt", "detach"});
  interrupt(*pty, "detach");
  pty->signal(SIGTERM);
  expectCancelled(pty->wait());
}

TEST_F(TerminalInterrupt, InputAtItsEndRunsTheFallback) {
  auto pty = deploy({"--on-interrupt", "detach"});
  interrupt(*pty, "detach");
  pty->send("\x04");  // end of input at the start of a line
  expectDetached(pty->wait());
}

TEST_F(TerminalInterrupt, CiCancelsAtOnceWhateverTheAnswer) {
  auto pty = deploy({"--on-interrupt", "detach"}, true);
  pty->send("\x03");
  auto r = pty->wait();
  expectCancelled(r);
  EXPECT_EQ(r.out.find("Choose d or t"), std::string::npos) << r.out;
}

TEST_F(TerminalInterrupt, ADetachRequestThatFailsOrTimesOutStillDetaches) {
  for (const char* fault : {"unavailable,route=*/detach", "delay,route=*/detach,delayMs=8000"}) {
    SCOPED_TRACE(fault);
    auto pty = deploy({"--on-interrupt", "detach"});
    httplib::Client c(platform_->url());
    nlohmann::json f = fault[0] == 'u'
                           ? nlohmann::json{{"kind", "unavailable"}, {"route", "*/detach"}}
                           : nlohmann::json{{"kind", "delay"}, {"route", "*/detach"}, {"delayMs", 8000}};
    ASSERT_TRUE(c.Post("/_admin/faults", f.dump(), "application/json"));
    auto began = std::chrono::steady_clock::now();
    interrupt(*pty, "detach");
    pty->send("d\n");
    auto r = pty->wait();
    expectDetached(r);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 7s) << "the detach request has 5 seconds";
  }
}

// ---- signals on pipes (no terminal: the rollout is cancelled at once) ----

TEST_F(WatchTest, SigtermCancelConfirmed) {
  start(60000);
  project();
  auto child = zvtest::Child::Start(ZV_WATCH_ENTRY_BINARY,
                                    options({"__deploy", "--on-interrupt", "detach", "web", "main", "web"}));
  ASSERT_TRUE(child->waitForOutput("Waiting for a build worker\u2026\n", 30s)) << child->out();
  child->signal(SIGTERM);
  auto r = child->wait();
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_EQ(anyDurations(r.out), std::string("Waiting for a build worker\u2026\n") + kDone +
                                     "Waiting for a build worker \u2014 stopped watching after Ns\n"
                                     "Cancelling the rollout of revision #4\u2026\n" +
                                     kDone + "Cancelled revision #4\n");
  EXPECT_EQ(r.err, "zv: the rollout of revision #4 is cancelled; the previous revision stays up\n");
  EXPECT_EQ(requestsTo("/cancel"), 1);
}

TEST_F(WatchTest, SigtermTooLateToCancel) {
  start(2500);
  project(false);
  Rev rev = upload();
  auto child = zvtest::Child::Start(ZV_WATCH_ENTRY_BINARY, options(watchArgs(rev)));
  // Off a terminal the rollout's second label prints nothing: the platform says when it began.
  ASSERT_TRUE(waitForStatus(rev, "deploying")) << child->out();
  child->signal(SIGTERM);
  auto r = child->wait();
  EXPECT_EQ(r.status, 143) << r.err;
  EXPECT_NE(r.out.find(std::string(kDone) + "Could not cancel revision #4\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err,
            "zv: too late to cancel: revision #4 is already rolling out\nThe rollout is already changing the "
            "stack; watch it at " +
                platform_->url() + "/apps/ada/web/revisions/4\n");
}

TEST_F(WatchTest, SigtermNothingToCancel) {
  start(20);
  project(false);
  Rev rev = upload();
  ASSERT_TRUE(waitForStatus(rev, "running"));
  post("/cli/applications/web/deployments/main/stop", "{}");
  ASSERT_TRUE(waitForStatus(rev, "built"));
  auto child = zvtest::Child::Start(ZV_WATCH_ENTRY_BINARY, options(watchArgs(rev)));
  ASSERT_TRUE(child->waitForOutput("Waiting for the rollout\u2026\n", 30s)) << child->out();
  child->signal(SIGTERM);
  auto r = child->wait();
  EXPECT_EQ(r.status, 143) << r.err;
  EXPECT_EQ(r.err, "zv: nothing to cancel: revision #4 is not being deployed\nWatch it at " + rev.url + "\n");
}

TEST_F(WatchTest, CtrlCOnAPlatformWithoutCancel) {
  start(60000, {"old,route=*/cancel"});
  project();
  auto child = zvtest::Child::Start(ZV_WATCH_ENTRY_BINARY, options({"__deploy", "web", "main", "web"}));
  ASSERT_TRUE(child->waitForOutput("Waiting for a build worker\u2026\n", 30s)) << child->out();
  child->signal(SIGINT);
  auto r = child->wait();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find(std::string(kDone) + "Could not cancel revision #4\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "zv: " + platform_->url() +
                       " cannot cancel a rollout \u2014 that needs a newer platform\n"
                       "The deploy carries on; watch it at " +
                       platform_->url() + "/apps/ada/web/revisions/4\n");
}

TEST_F(WatchTest, WithoutInterceptionCtrlCStopsWatching) {
  start(60000);
  project();
  auto child = zvtest::Child::Start(ZV_WATCH_ENTRY_BINARY,
                                    options({"__deploy", "--on-interrupt", "none", "web", "main", "web"}));
  ASSERT_TRUE(child->waitForOutput("Waiting for a build worker\u2026\n", 30s)) << child->out();
  child->signal(SIGINT);
  auto r = child->wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(anyDurations(r.out), std::string("Waiting for a build worker\u2026\n") + kDone +
                                     "Waiting for a build worker \u2014 stopped watching after Ns\n"
                                     "\nThe deploy carries on without this terminal \u2014 watch it at " +
                                     platform_->url() + "/apps/ada/web/revisions/4\n");
  EXPECT_EQ(requestsTo("/cancel") + requestsTo("/detach"), 0);
}

TEST_F(WatchTest, WithoutInterceptionSigtermStopsWatching) {
  start(60000);
  project();
  auto child = zvtest::Child::Start(ZV_WATCH_ENTRY_BINARY,
                                    options({"__deploy", "--on-interrupt", "none", "web", "main", "web"}));
  ASSERT_TRUE(child->waitForOutput("Waiting for a build worker\u2026\n", 30s)) << child->out();
  child->signal(SIGTERM);
  auto r = child->wait();
  EXPECT_EQ(r.status, 143) << r.err;
  EXPECT_EQ(r.err,
            "zv: zv received SIGTERM before the deploy finished\nThe outcome is not known; watch it at " +
                platform_->url() + "/apps/ada/web/revisions/4\n");
}

}  // namespace
