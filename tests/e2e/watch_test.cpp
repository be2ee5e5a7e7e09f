// The rollout watch and its interrupt handling through the shipped zv: `zv
// deploy` uploads a small project to the dev platform and follows the
// revision it created, and `zv start` follows a deployment it switched on, on
// pipes or on a pseudo-terminal, under the platform's fault injection and real
// signals. Each outcome row is checked with its exact text and status. The
// cases that turn on the watch's time limits (backoffs, the reset window, the
// detach request's limit) and those that watch a revision in a state no
// upload leads to promptly run in-process (src/deploy/watch_platform_test.cpp).
#include <signal.h>

#include <chrono>
#include <regex>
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

class WatchTest : public testing::Test {
 protected:
  // A platform whose steps last stepMs, with the given faults.
  void start(int stepMs, const std::vector<std::string>& faults = {}) {
    platform_ =
        std::make_unique<Platform>("", faults, std::vector<std::string>{"--step-ms", std::to_string(stepMs)});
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
  // The browser is a program on PATH that records the addresses it is given.
  zvtest::RunOptions options(std::vector<std::string> args) {
    home_.write("bin/xdg-open", "#!/bin/sh\necho \"$1\" >> '" + home_.join("browser.log") + "'\n", 0755);
    return zve2e::zvOptions(*platform_, home_, std::move(args))
        .withEnv("PATH", home_.join("bin") + ":/usr/bin:/bin")
        .withEnv("TERM", "xterm")
        .withTimeout(60s);
  }
  // `zv deploy` of the project as a new revision of web/main, with flags.
  std::vector<std::string> deployArgs(std::vector<std::string> flags = {}) {
    std::vector<std::string> args = {"deploy"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), {"--app", "web", "--deployment", "main"});
    return args;
  }
  zvtest::RunResult deploy(std::vector<std::string> flags = {}) {
    return zvtest::RunProgram(ZV_BINARY, options(deployArgs(std::move(flags))));
  }
  // The deploy's lines before the watch: the plan, the upload and the revision it made.
  std::string uploaded(int seq = 4) {
    return "\nDeployment #" + std::to_string(seq) +
           " queued \u2014 pending\nWatch it:     " + revisionURL(seq) + "\n\n";
  }
  // What the watch printed: the output after the upload's lines.
  std::string watched(const std::string& out, int seq = 4) {
    const std::string marker = uploaded(seq);
    const size_t at = out.find(marker);
    if (at == std::string::npos) return "<no upload in>\n" + out;
    return out.substr(at + marker.size());
  }
  std::string revisionURL(int seq = 4) {
    return platform_->url() + "/apps/ada/web/revisions/" + std::to_string(seq);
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
  // The addresses the browser was given, once it has been given n of them.
  std::vector<std::string> opened(size_t n) {
    std::vector<std::string> lines;
    for (int i = 0; i < 1000; ++i) {
      lines.clear();
      std::string text = home_.read("browser.log").value_or("");
      for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(at, nl - at));
      if (lines.size() >= n) break;
      std::this_thread::sleep_for(10ms);
    }
    return lines;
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
  auto r = deploy();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(anyDurations(watched(r.out)),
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
  auto r = deploy({"--no-build-logs"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(anyDurations(watched(r.out)),
            std::string("Waiting for a build worker\u2026\n") + kDone + "Queued for Ns\n" +
                "Building\u2026\n" + kDone + "Built in Ns\nWaiting for the rollout\u2026\n" + kDone +
                "Rolled out in Ns\n\nDeployment #4 of web/main is running.\n" + endpointsBlock());
}

TEST_F(WatchTest, FailedBuildExplainsWhyInFull) {
  start(150);
  project(true, "build");
  auto r = deploy({"--browser"});
  EXPECT_EQ(r.status, 1);
  const std::string out = anyDurations(watched(r.out));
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
  // --browser opens the build-monitor page after the upload, then the failure page.
  EXPECT_EQ(opened(2), (std::vector<std::string>{revisionURL(), m[1].str()}));
}

TEST_F(WatchTest, RolledBackEndsTheRolloutPhase) {
  start(150);
  project(false, "rollback");
  auto r = deploy();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(anyDurations(r.out).ends_with(std::string("Waiting for the rollout\u2026\n") + kDone +
                                            "Superseded by a newer revision after Ns\n\n"))
      << r.out;
  EXPECT_EQ(r.err, "zv: Deployment #4 of web/main was rolled back.\n");
}

// ---- streams that end early ----

TEST_F(WatchTest, AStreamClosedWithoutAStatus) {
  start(60000, {"hangup,route=*/progress,frames=0"});
  project();
  auto r = deploy();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(watched(r.out), "");
  EXPECT_EQ(r.err, "zv: the connection to " + platform_->url() +
                       " closed before the deploy finished\nNothing is known to be wrong with the revision; "
                       "watch it at " +
                       revisionURL() + ", or pass --detach to stop waiting on it\n");
  EXPECT_EQ(requestsTo("/progress"), 1);
}

// ---- refused streams ----


TEST_F(WatchTest, OldPlatformOnTheFirstProgressRequest) {
  start(60000, {"old,route=*/progress"});
  project();
  auto r = deploy();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zv: " + platform_->url() +
                       " cannot stream a deploy's progress \u2014 following one needs a newer platform\n"
                       "The revision was uploaded and is building; watch it at " +
                       revisionURL() + ", or pass --detach to stop waiting on it\n");
}

TEST_F(WatchTest, UnavailableWithRetryAfter) {
  start(60000, {"unavailable,route=*/progress,retryAfter=30"});
  project();
  auto r = deploy();
  EXPECT_EQ(r.status, 1);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.err, m,
                               std::regex("zv: (.+) Try again in 30s\\.\nThe revision was uploaded and is "
                                          "building; watch it at (.+)\n")))
      << r.err;
  EXPECT_EQ(m[2], revisionURL());
}

// ---- interrupts on a terminal ----

class TerminalInterrupt : public WatchTest {
 protected:
  // Starts the deploy on a terminal and waits for its first spinner.
  std::unique_ptr<zvtest::PtyChild> deployOnTerminal(std::vector<std::string> flags = {}, bool ci = false) {
    start(60000);
    project();
    auto opts = options(deployArgs(std::move(flags)));
    if (ci) opts.withEnv("CI", "1");
    auto pty = zvtest::PtyChild::Start(ZV_BINARY, opts);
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
  auto pty = deployOnTerminal();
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
  auto pty = deployOnTerminal({"--on-interrupt", "detach"});
  interrupt(*pty, "detach");
  pty->send("t\n");
  expectCancelled(pty->wait());
}

TEST_F(TerminalInterrupt, AnUnknownAnswerAsksAgain) {
  auto pty = deployOnTerminal();
  interrupt(*pty, "terminate");
  pty->send("x\n");
  ASSERT_TRUE(pty->waitForOutput("Choose d or t: ", 10s)) << pty->output();
  pty->send("d\n");
  expectDetached(pty->wait());
}

TEST_F(TerminalInterrupt, EnterRunsTheFallback) {
  {
    auto pty = deployOnTerminal();
    interrupt(*pty, "terminate");
    pty->send("\n");
    expectCancelled(pty->wait());
  }
  auto pty = deployOnTerminal({"--on-interrupt", "detach"});
  interrupt(*pty, "detach");
  pty->send("\n");
  expectDetached(pty->wait());
}

TEST_F(TerminalInterrupt, ASecondCtrlCRunsTheFallback) {
  auto pty = deployOnTerminal({"--on-interrupt", "detach"});
  interrupt(*pty, "detach");
  pty->send("\x03");
  expectDetached(pty->wait());
}

TEST_F(TerminalInterrupt, SigtermWhileAskingTerminates) {
  auto pty = deployOnTerminal({"--on-interrupt", "detach"});
  interrupt(*pty, "detach");
  pty->signal(SIGTERM);
  expectCancelled(pty->wait());
}

TEST_F(TerminalInterrupt, InputAtItsEndRunsTheFallback) {
  auto pty = deployOnTerminal({"--on-interrupt", "detach"});
  interrupt(*pty, "detach");
  pty->send("\x04");  // end of input at the start of a line
  expectDetached(pty->wait());
}

TEST_F(TerminalInterrupt, CiCancelsAtOnceWhateverTheAnswer) {
  auto pty = deployOnTerminal({"--on-interrupt", "detach"}, true);
  pty->send("\x03");
  auto r = pty->wait();
  expectCancelled(r);
  EXPECT_EQ(r.out.find("Choose d or t"), std::string::npos) << r.out;
}

// The platform refuses the detach request; the request that outlasts its
// time limit is WatchPlatformTest.ADetachRequestThatTimesOutStillDetaches.
TEST_F(TerminalInterrupt, ADetachRequestThatFailsStillDetaches) {
  auto pty = deployOnTerminal({"--on-interrupt", "detach"});
  httplib::Client c(platform_->url());
  nlohmann::json f = {{"kind", "unavailable"}, {"route", "*/detach"}};
  ASSERT_TRUE(c.Post("/_admin/faults", f.dump(), "application/json"));
  interrupt(*pty, "detach");
  pty->send("d\n");
  expectDetached(pty->wait());
}

// ---- signals on pipes (no terminal: the rollout is cancelled at once) ----

TEST_F(WatchTest, SigtermCancelConfirmed) {
  start(60000);
  project();
  auto child = zvtest::Child::Start(ZV_BINARY, options(deployArgs({"--on-interrupt", "detach"})));
  ASSERT_TRUE(child->waitForOutput(uploaded() + "Waiting for a build worker\u2026\n", 30s)) << child->out();
  child->signal(SIGTERM);
  auto r = child->wait();
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_EQ(anyDurations(watched(r.out)), std::string("Waiting for a build worker\u2026\n") + kDone +
                                              "Waiting for a build worker \u2014 stopped watching after Ns\n"
                                              "Cancelling the rollout of revision #4\u2026\n" +
                                              kDone + "Cancelled revision #4\n");
  EXPECT_EQ(r.err, "zv: the rollout of revision #4 is cancelled; the previous revision stays up\n");
  EXPECT_EQ(requestsTo("/cancel"), 1);
}

TEST_F(WatchTest, CtrlCOnAPlatformWithoutCancel) {
  start(60000, {"old,route=*/cancel"});
  project();
  auto child = zvtest::Child::Start(ZV_BINARY, options(deployArgs()));
  ASSERT_TRUE(child->waitForOutput(uploaded() + "Waiting for a build worker\u2026\n", 30s)) << child->out();
  child->signal(SIGINT);
  auto r = child->wait();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find(std::string(kDone) + "Could not cancel revision #4\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "zv: " + platform_->url() +
                       " cannot cancel a rollout \u2014 that needs a newer platform\n"
                       "The deploy carries on; watch it at " +
                       revisionURL() + "\n");
}

// ---- the watch after `zv start`, which intercepts no signal ----

class StartWatch : public WatchTest {
 protected:
  // Stops web/main, then switches it on again and waits for the watch's spinner.
  std::unique_ptr<zvtest::Child> startWatching() {
    start(60000);
    EXPECT_EQ(zvtest::RunProgram(ZV_BINARY, options({"stop", "main", "--app", "web"})).status, 0);
    auto child = zvtest::Child::Start(ZV_BINARY, options({"start", "main", "--app", "web"}));
    EXPECT_TRUE(child->waitForOutput(kStarted, 30s)) << child->out();
    return child;
  }
  static constexpr const char* kStarted =
      "Starting web/main \u2014 revision #2\nWaiting for the rollout\u2026\n";
};

TEST_F(StartWatch, CtrlCStopsWatching) {
  auto child = startWatching();
  child->signal(SIGINT);
  auto r = child->wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(anyDurations(r.out),
            std::string(kStarted) + kDone +
                "Waiting for the rollout \u2014 stopped watching after Ns\n"
                "\nThe deploy carries on without this terminal \u2014 watch deployment #2 "
                "on the platform\n");
  EXPECT_EQ(requestsTo("/cancel") + requestsTo("/detach"), 0);
}

TEST_F(StartWatch, SigtermStopsWatching) {
  auto child = startWatching();
  child->signal(SIGTERM);
  auto r = child->wait();
  EXPECT_EQ(r.status, 143) << r.err;
  EXPECT_EQ(
      r.err,
      "zv: zv received SIGTERM before the deploy finished\nThe outcome is not known; watch deployment #2 "
      "on the platform\n");
  EXPECT_EQ(requestsTo("/cancel") + requestsTo("/detach"), 0);
}

}  // namespace
