// The rollout watch against the dev platform in-process: uploads of a small
// project, the platform's fault injection and its revisions' states, with the
// run's sleep recorded instead of slept and the watch's time limits shortened
// where a case turns on one. Signals reach the watch through the entry's
// routing (RouteSignal), as the entry's signal task hands them on.
#include <csignal>
#include <memory>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/exit.h"
#include "base/http.h"
#include "base/io.h"
#include "bundle/pack.h"
#include "cli/deploy.h"
#include "cli/prompt.h"
#include "cli/root.h"
#include "deploy/watch.h"
#include "tests/support/process.h"
#include "tools/devplatform/devplatform.h"
#include "tools/devplatform/state.h"
#include "ui/test_env.h"
#include "upload/upload.h"

namespace zv::deploy {
namespace {

using namespace std::chrono_literals;
using base::exitError;
using base::RouteSignal;

constexpr const char* kDone = "[Z\u283FV] ";
constexpr const char* kLost = "Lost the connection. Joining the deploy again.\n";
constexpr const char* kToken = "zvt_watch_0123456789abcdef";

size_t count(const std::string& s, const std::string& needle) {
  size_t n = 0;
  for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
  return n;
}

// 0 for no error, an exit error's status, 1 for any other error: as the entry exits.
int codeOf(const base::Status& st) {
  if (st.ok()) return 0;
  const auto* e = base::as<exitError>(st.error());
  return e ? e->code : 1;
}

std::string anyDurations(const std::string& s) {
  static const std::regex d(R"(\b(\d+h)?(\d+m)?\d+s\b)");
  return std::regex_replace(s, d, "Ns");
}

class WatchPlatformTest : public testing::Test {
 protected:
  void SetUp() override {
    cli::resetAnswerReader();
    settings_.hooks.sleep = [this](const base::Context&, std::chrono::nanoseconds d) {
      std::lock_guard<std::mutex> l(mu_);
      sleeps_.push_back(d);
      return base::Error();
    };
    settings_.hooks.isInteractive = [this](const cli::Command&) { return interactive_; };
    settings_.hooks.openBrowser = [](const std::string&) { return base::Error(); };
  }
  void TearDown() override {
    // Idle kept-alive connections would hold the server's stop until they time out.
    client_.reset();
    base::http::Transport::Default()->closeIdle();
    if (platform_) platform_->Stop();
    cli::resetAnswerReader();
  }

  // A platform whose steps last step, with the given faults, on state when given.
  void start(std::chrono::milliseconds step, const std::vector<std::string>& faults = {},
             std::chrono::milliseconds ping = 5000ms, const devplatform::State* state = nullptr) {
    devplatform::Options o;
    o.step = step;
    o.ping = ping;
    o.seedToken = kToken;
    for (const auto& f : faults) {
      auto parsed = devplatform::ParseFault(f);
      ASSERT_TRUE(parsed.ok()) << f;
      o.faults.push_back(*parsed);
    }
    if (state) {
      o.statePath = dir_.join("state.json");
      ASSERT_TRUE(devplatform::SaveState(*state, o.statePath).ok());
    }
    platform_ = std::make_unique<devplatform::Server>(o);
    auto url = platform_->Start();
    ASSERT_TRUE(url.ok()) << url.error().message();
    url_ = *url;
    client_ = zvclient::client::Client::New(url_, platform_->Token());
  }
  // compose.yaml with the web service built from ./web; ports and a failure as asked.
  void project(bool ports = true, const std::string& fail = "") {
    std::string yaml = "services:\n  web:\n    build: ./web\n";
    if (ports) yaml += "    ports:\n      - \"8080\"\n      - \"5432:5432\"\n";
    if (!fail.empty()) yaml += "x-devplatform-fail: " + fail + "\n";
    dir_.write("compose.yaml", yaml);
    dir_.write("web/Dockerfile", "FROM alpine:3.20\nCOPY . /app\n");
    dir_.write("web/main.txt", "hello\n");
  }
  // Uploads the project as a new revision of web/main.
  upload::Deployment upload(bool force = false) {
    bundle::Bundle b;
    b.ComposeYAML = dir_.read("compose.yaml").value_or("");
    auto packed = bundle::packContext(base::Context::Background(), dir_.join("web"));
    EXPECT_TRUE(packed.ok()) << packed.error().message();
    if (!packed.ok()) return {};
    bundle::Context c;
    c.Service = "web";
    c.ContextDir = "web";
    c.Dockerfile = "Dockerfile";
    c.SHA256 = packed->digest;
    c.TarGz = std::move(packed->archive);
    b.Contexts.push_back(std::move(c));
    auto dep = upload::Bundle(base::Context(), *client_, "web", "main", "", b, {}, force, {});
    EXPECT_TRUE(dep.ok()) << dep.error().message();
    return dep.ok() ? *dep : upload::Deployment{};
  }
  // A run on the shell's seams, on ctx, against the platform, with the test's limits.
  DeployRun run(const base::Context& ctx = {}) {
    in_ = std::make_unique<base::StringReader>(input_);
    cmd_.SetIO({in_.get(), &out_, &err_});
    DeployRun r = cli::deployRun(cmd_, settings_);
    r.ctx = ctx;
    r.settings.endpoint = url_;
    r.client = client_;
    r.limits = limits_;
    return r;
  }
  base::Status watch(const upload::Deployment& dep, const std::string& onInterrupt = "terminate",
                     const std::string& app = "web") {
    return followDeployment(run(), app, dep, true, false, onInterrupt);
  }
  // Watches dep on a thread of its own; once the watch has opened its stream
  // (and so holds the signals), sig is routed to it as the entry would.
  base::Status watchThenSignal(const upload::Deployment& dep, int sig, int streams = 1,
                               const std::string& onInterrupt = "terminate") {
    base::Status st;
    DeployRun r = run();
    std::thread watching([&] { st = followDeployment(r, "web", dep, true, false, onInterrupt); });
    while (requestsTo("/progress") < streams) std::this_thread::sleep_for(5ms);
    auto [root, cancelRoot] = base::Context::WithCancel({});
    RouteSignal(sig, cancelRoot);
    watching.join();
    EXPECT_FALSE(root.done()) << "the signal went to the watch";
    return st;
  }
  std::string statusOf(const upload::Deployment& dep) {
    auto rev = client_->Revision(base::Context(), "web", dep.ID, "");
    return rev.ok() ? rev->Status.str() : "";
  }
  bool waitForStatus(const upload::Deployment& dep, const std::string& status) {
    for (int i = 0; i < 3000; ++i) {
      if (statusOf(dep) == status) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Requests whose path (without the query) ends in suffix.
  int requestsTo(const std::string& suffix) {
    int n = 0;
    for (const auto& r : platform_->Requests()) {
      const std::string path = r.target.substr(0, r.target.find('?'));
      n += path.ends_with(suffix);
    }
    return n;
  }
  std::vector<std::chrono::nanoseconds> sleeps() {
    std::lock_guard<std::mutex> l(mu_);
    return sleeps_;
  }
  std::string hint(int seq = 4) {
    return "watch it at " + url_ + "/apps/ada/web/revisions/" + std::to_string(seq);
  }
  std::string endpointsBlock() {
    return "\nEndpoints:\n  web  https://web--main--web.ada.zarvo.localhost\n  web  "
           "web.ada.tcp.zarvo.localhost:5432/tcp\n";
  }

  ui::ScopedNoColor noColor_{std::nullopt};
  zvtest::TempDir dir_;
  std::unique_ptr<devplatform::Server> platform_;
  std::string url_;
  std::optional<zvclient::client::Client> client_;
  WatchLimits limits_;
  bool interactive_ = false;
  std::string input_;
  std::unique_ptr<base::StringReader> in_;
  base::StringWriter out_, err_;
  cli::Command cmd_{"zv", ""};
  cli::Settings settings_;
  std::mutex mu_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

using Sleeps = std::vector<std::chrono::nanoseconds>;

TEST_F(WatchPlatformTest, FirstStatusRunningOpensNoSpinner) {
  start(20ms);
  project();
  auto dep = upload();
  ASSERT_TRUE(waitForStatus(dep, "running"));
  auto st = watch(dep);
  EXPECT_EQ(codeOf(st), 0) << st.error().message();
  EXPECT_EQ(out_.str(), "\nDeployment #4 of web/main is running.\n" + endpointsBlock());
}

// ---- dropped connections ----

TEST_F(WatchPlatformTest, QuickDropsRejoinWithBackoff) {
  start(20ms, {"drop,route=*/progress,frames=1,times=3"});
  project();
  auto st = watch(upload());
  EXPECT_EQ(codeOf(st), 0) << st.error().message();
  EXPECT_EQ(count(out_.str(), kLost), 3u) << out_.str();
  EXPECT_EQ(sleeps(), (Sleeps{0s, 1s, 2s}));
  EXPECT_NE(out_.str().find("\nDeployment #4 of web/main is running.\n"), std::string::npos) << out_.str();
  EXPECT_EQ(requestsTo("/progress"), 4);
}

// Nothing happens on the platform: the first connection drops at once, the
// second after eleven pings, longer than the (shortened) window of a quick
// drop, so the count starts again and its rejoin is immediate too; the third
// stays until SIGTERM cancels the rollout.
TEST_F(WatchPlatformTest, AConnectionLongerThanTheWindowResetsTheCount) {
  limits_.shortConnection = 300ms;
  start(60000ms,
        {"drop,route=*/progress,frames=1,times=1", "drop,route=*/progress,frames=12,after=1,times=1"}, 60ms);
  project();
  auto st = watchThenSignal(upload(), SIGTERM, 3);
  EXPECT_EQ(sleeps(), (Sleeps{0s, 0s}));
  EXPECT_EQ(count(out_.str(), kLost), 2u) << out_.str();
  EXPECT_EQ(codeOf(st), 130) << st.error().message();
  EXPECT_EQ(requestsTo("/cancel"), 1);
}

struct EndedCase {
  const char* name;
  const char* fail;  // x-devplatform-fail
  bool supersede;    // a forced upload cancels the watched revision
  const char* status;
  int frames;  // frames of each connection before the cut: the replayed status is the last
  int code;
  const char* end;         // the error, or the end text on success
  bool noFailure = false;  // the ending carries no failure record ("Why, in full:")
};

class SixQuickDrops : public WatchPlatformTest, public testing::WithParamInterface<EndedCase> {};

TEST_P(SixQuickDrops, ThenThePlatformIsAskedHowItEnded) {
  const EndedCase& c = GetParam();
  start(c.supersede ? 60000ms : 20ms,
        {std::string("drop,route=*/progress,frames=") + std::to_string(c.frames)});
  project(false, c.fail);
  auto dep = upload();
  if (c.supersede) {
    dir_.write("web/main.txt", "changed\n");
    (void)upload(true);
  }
  ASSERT_TRUE(waitForStatus(dep, c.status));
  platform_->ClearRequests();
  auto st = watch(dep);
  EXPECT_EQ(codeOf(st), c.code) << (st.ok() ? "" : st.error().message());
  EXPECT_EQ(count(out_.str(), kLost), 5u) << out_.str();
  EXPECT_EQ(sleeps(), (Sleeps{0s, 1s, 2s, 4s, 8s}));
  EXPECT_EQ(requestsTo("/progress"), 6);
  EXPECT_EQ(requestsTo("/deployments/" + dep.ID), 1) << "one revision query";
  if (c.code == 0) {
    EXPECT_NE(out_.str().find(std::string("\n") + c.end + "\n"), std::string::npos) << out_.str();
  } else {
    ASSERT_FALSE(st.ok());
    const std::string msg = st.error().message();
    const bool why = !std::string(c.fail).empty() && !c.noFailure;
    EXPECT_EQ(msg.substr(0, msg.find("\nWhy")), c.end) << msg;
    EXPECT_EQ(msg.find("\nWhy, in full:  ") != std::string::npos, why) << msg;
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

TEST_F(WatchPlatformTest, SixQuickDropsWhileBuildingReportTheClosedConnection) {
  start(60000ms, {"drop,route=*/progress,frames=1"}, 20ms);
  project();
  auto st = watch(upload());
  EXPECT_EQ(codeOf(st), 1);
  EXPECT_EQ(count(out_.str(), kLost), 5u) << out_.str();
  EXPECT_EQ(sleeps(), (Sleeps{0s, 1s, 2s, 4s, 8s}));
  EXPECT_NE(out_.str().find(std::string(kDone) + "Waiting for a build worker \u2014 stopped watching after"),
            std::string::npos)
      << out_.str();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "the connection to " + url_ +
                                      " closed before the deploy finished\nNothing is known to be wrong with "
                                      "the revision; " +
                                      hint() + ", or pass --detach to stop waiting on it");
}

TEST_F(WatchPlatformTest, OldPlatformAfterAStatusIsADrop) {
  start(20ms, {"drop,route=*/progress,frames=1,times=1", "old,route=*/progress,after=1,times=1"});
  project();
  auto st = watch(upload());
  EXPECT_EQ(codeOf(st), 0) << st.error().message();
  EXPECT_EQ(count(out_.str(), kLost), 2u) << out_.str();
  EXPECT_EQ(sleeps(), (Sleeps{0s, 1s}));
  EXPECT_NE(out_.str().find("\nDeployment #4 of web/main is running.\n"), std::string::npos) << out_.str();
}

// The revision was uploaded: a stream cut before any status is joined again
// as any later drop is, until the watch gives up with the watch hint.
TEST_F(WatchPlatformTest, AStreamCutBeforeAnyStatusIsJoinedAgain) {
  start(60000ms, {"drop,route=*/progress,frames=0"});
  project();
  auto st = watch(upload());
  EXPECT_EQ(codeOf(st), 1);
  EXPECT_EQ(count(out_.str(), kLost), 5u) << out_.str();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("closed before the deploy finished"), std::string::npos)
      << st.error().message();
  EXPECT_EQ(requestsTo("/progress"), 6);
}

// A platform that closes the stream's connection before answering: each
// failed connection is joined again, as a drop, before the watch gives up
// with an error that names the platform.
TEST_F(WatchPlatformTest, AStreamThatCannotBeOpenedIsJoinedAgainThenExplained) {
  start(60000ms, {"close,route=*/progress"});
  project();
  DeployRun r = run();
  auto st = followDeployment(r, "web", upload(), true, false, "terminate");
  EXPECT_EQ(codeOf(st), 1);
  EXPECT_EQ(count(out_.str(), kLost), 5u) << out_.str();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(r.explain(st.error()).message().find(url_), std::string::npos) << r.explain(st.error()).message();
}

// ---- refused streams ----

TEST_F(WatchPlatformTest, APlatformThatCannotBeReachedIsExplained) {
  start(60000ms);
  // A port nothing listens on: the stream cannot be opened at all.
  url_ = "http://127.0.0.1:1";
  client_ = zvclient::client::Client::New(url_, kToken);
  upload::Deployment dep;
  dep.ID = "rev_x";
  dep.Sequence = 4;
  DeployRun r = run();
  auto st = followDeployment(r, "web", dep, true, false, "terminate");
  EXPECT_EQ(codeOf(st), 1);
  // Each failed connection is joined again, as a drop, before the watch gives up.
  EXPECT_EQ(count(out_.str(), kLost), 5u) << out_.str();
  ASSERT_FALSE(st.ok());
  // The entry's explanation names the platform.
  EXPECT_NE(r.explain(st.error()).message().find("http://127.0.0.1:1"), std::string::npos)
      << r.explain(st.error()).message();
}

TEST_F(WatchPlatformTest, AmbiguousApplicationNamesTheOrganizations) {
  start(60000ms);
  upload::Deployment dep;
  dep.ID = "rev_x";
  dep.Sequence = 1;
  auto st = watch(dep, "terminate", "api");
  EXPECT_EQ(codeOf(st), 1);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(std::regex_match(st.error().message(),
                               std::regex("(.+)\nPass --org with one of: \\[(acme ada|ada acme)\\]")))
      << st.error().message();
}

// ---- the cancel after a signal, on pipes ----

// The seeded state with web's running revision (#2) moved to status; the
// platform has no plan for it, so it stays there.
devplatform::State seededWith(const std::string& status) {
  devplatform::State s = devplatform::Seed(kToken);
  for (auto& app : s.applications)
    for (auto& r : app.revisions)
      if (r.id == "rev_web0002") r.status = status;
  return s;
}

upload::Deployment revision2(const std::string& url) {
  upload::Deployment dep;
  dep.ID = "rev_web0002";
  dep.Sequence = 2;
  dep.URL = url + "/apps/ada/web/revisions/2";
  return dep;
}

TEST_F(WatchPlatformTest, SigtermTooLateToCancel) {
  devplatform::State state = seededWith("deploying");
  start(60000ms, {}, 5000ms, &state);
  auto st = watchThenSignal(revision2(url_), SIGTERM);
  EXPECT_EQ(codeOf(st), 143);
  EXPECT_NE(out_.str().find(std::string(kDone) + "Could not cancel revision #2\n"), std::string::npos)
      << out_.str();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "too late to cancel: revision #2 is already rolling out\nThe rollout is already changing the "
            "stack; " +
                hint(2));
}

TEST_F(WatchPlatformTest, SigtermNothingToCancel) {
  start(60000ms);
  ASSERT_TRUE(client_->Stop(base::Context(), "web", "main", "").ok());
  ASSERT_TRUE(waitForStatus(revision2(url_), "built"));
  auto st = watchThenSignal(revision2(url_), SIGTERM);
  EXPECT_EQ(codeOf(st), 143);
  EXPECT_EQ(out_.str().rfind("Waiting for the rollout\u2026\n", 0), 0u) << out_.str();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "nothing to cancel: revision #2 is not being deployed\nWatch it at " +
                                      url_ + "/apps/ada/web/revisions/2");
}

// ---- a detach request that takes too long ----

// The detach request has limits_.detach (5 s shipped, shortened here); a
// platform that holds it much longer still lets the watch detach.
TEST_F(WatchPlatformTest, ADetachRequestThatTimesOutStillDetaches) {
  limits_.detach = 100ms;
  interactive_ = true;
  input_ = "d\n";
  start(60000ms, {"delay,route=*/detach,delayMs=600000"});
  project();
  auto dep = upload();
  const auto began = std::chrono::steady_clock::now();
  auto st = watchThenSignal(dep, SIGINT, 1, "detach");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << "the detach request has limits.detach";
  EXPECT_EQ(codeOf(st), 0) << st.error().message();
  EXPECT_NE(anyDurations(out_.str())
                .find("\nThe deploy is still running on the platform.\n"
                      "  d) detach     stop watching, and let the deploy carry on (exit 0)\n"
                      "  t) terminate  cancel the rollout, and keep the previous revision up (exit 130)\n"
                      "Choose d or t. Enter or Ctrl-C again: detach. "),
            std::string::npos)
      << out_.str();
  EXPECT_TRUE(out_.str().ends_with("\nThe deploy carries on without this terminal \u2014 " + hint() + "\n"))
      << out_.str();
  EXPECT_EQ(requestsTo("/detach"), 1);
  EXPECT_EQ(requestsTo("/cancel"), 0);
}

}  // namespace
}  // namespace zv::deploy
