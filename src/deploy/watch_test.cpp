#include "deploy/watch.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "base/exit.h"
#include "base/io.h"
#include "cli/deploy.h"
#include "cli/root.h"
#include "cli/session.h"
#include "deploy/interrupt.h"
#include "ui/test_env.h"
#include "ui/testing/fake_time.h"
#include "zvclient/client/test_server.h"

namespace zv::deploy {
namespace {

using namespace std::chrono_literals;
using base::exitError;
using base::Interrupted;
using base::RouteSignal;
using base::Terminated;
using zvclient::client::apiError;
using zvclient::client::APIErrorFrom;
using zvclient::client::Endpoint;
using zvclient::client::Failure;
using zvclient::client::ProgressFrame;
using zvclient::client::testing::Answer;
using zvclient::client::testing::FakePlatform;

// The finish line of a spinner off a terminal.
std::string done(const std::string& message) { return "[Z\u283FV] " + message + "\n"; }

ProgressFrame statusFrame(const char* status) {
  ProgressFrame f;
  f.Status = status;
  return f;
}

ProgressFrame lineFrame(const char* service, const char* line) {
  ProgressFrame f;
  f.Service = service;
  f.Line = line;
  return f;
}

TEST(PhaseOf, StatusesAndLabels) {
  struct Case {
    const char* status;
    phase want;
    const char* label;
  } cases[] = {
      {"pending", phase::queued, "Waiting for a build worker"},
      {"building", phase::build, "Building"},
      {"built", phase::rollout, "Waiting for the rollout"},
      {"deploying", phase::rollout, "Rolling out"},
      {"running", phase::none, ""},
      {"failed", phase::none, ""},
      {"cancelled", phase::none, ""},
      {"queued", phase::none, ""},
      {"", phase::none, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(phaseOf(c.status), c.want) << c.status;
    EXPECT_EQ(stepLabel(c.status), c.label) << c.status;
  }
}

TEST(PhaseLines, SummaryAndFailure) {
  struct Case {
    phase p;
    const char* summary;
    const char* failure;
  } cases[] = {
      {phase::queued, "Queued for 3s", "Failed after 3s"},
      {phase::build, "Built in 3s", "Build failed after 3s"},
      {phase::rollout, "Rolled out in 3s", "Rollout failed after 3s"},
      {phase::none, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(phaseSummary(c.p, "3s"), c.summary);
    EXPECT_EQ(phaseFailure(c.p, "3s"), c.failure);
  }
}

TEST(CompactDuration, RoundedToWholeSeconds) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},     {400ms, "0s"},     {500ms, "1s"}, {45s, "45s"},      {59600ms, "1m0s"},
      {120s, "2m0s"}, {3605s, "1h0m5s"}, {-3s, "0s"},   {7200s, "2h0m0s"}, {61s + 499ms, "1m1s"},
  };
  for (const auto& c : cases) EXPECT_EQ(compactDuration(c.d), c.want) << c.d.count();
}

TEST(Backoff, ZeroThenDoubling) {
  struct Case {
    int attempt;
    std::chrono::nanoseconds want;
  } cases[] = {{-1, 0s}, {0, 0s}, {1, 0s}, {2, 1s}, {3, 2s}, {4, 4s}, {5, 8s}, {6, 16s}};
  for (const auto& c : cases) EXPECT_EQ(backoff(c.attempt), c.want) << c.attempt;
}

TEST(EndedAs, TerminalStatuses) {
  struct Case {
    const char* status;
    const char* want;
  } cases[] = {
      {"failed", "failed"},
      {"running", "is running"},
      {"cancelled", "was cancelled, superseded by a forced re-upload before it finished"},
      {"rolled_back", "was rolled back"},
  };
  for (const auto& c : cases) EXPECT_EQ(endedAs(c.status), c.want) << c.status;
}

TEST(EndpointAddress, FirstOfURLHostPortReason) {
  auto ep = [](std::optional<std::string> url, std::optional<std::string> host, std::optional<int64_t> port,
               std::optional<std::string> reason) {
    Endpoint e;
    e.Service = "web";
    e.Protocol = "tcp";
    e.URL = std::move(url);
    e.Host = std::move(host);
    e.Port = port;
    e.HostUnknownReason = std::move(reason);
    return e;
  };
  struct Case {
    const char* name;
    Endpoint e;
    const char* want;
  } cases[] = {
      {"url", ep("https://web.example", "web.example", 443, "x"), "https://web.example"},
      {"host and port", ep(std::nullopt, "db.example", 5432, "x"), "db.example:5432/tcp"},
      {"host without port", ep(std::nullopt, "db.example", std::nullopt, "not routed"), "not routed"},
      {"port without host", ep(std::nullopt, std::nullopt, 80, std::nullopt), "address unknown"},
      {"reason", ep(std::nullopt, std::nullopt, std::nullopt, "udp ports are not routed"),
       "udp ports are not routed"},
      {"nothing", ep(std::nullopt, std::nullopt, std::nullopt, std::nullopt), "address unknown"},
      {"escaped", ep("https://x\x1b[2J", std::nullopt, std::nullopt, std::nullopt), "https://x\\x1b[2J"},
  };
  for (const auto& c : cases) EXPECT_EQ(endpointAddress(c.e), c.want) << c.name;
}

TEST(PrintEndpoints, AlignedAfterAHeading) {
  Endpoint web;
  web.Service = "web";
  web.URL = "https://web.example";
  Endpoint worker;
  worker.Service = "worker-long";
  Endpoint db;
  db.Service = "db";
  db.Protocol = "tcp";
  db.Host = "db.example";
  db.Port = 30001;
  base::StringWriter out;
  ASSERT_TRUE(printEndpoints(out, {web, worker, db}).ok());
  EXPECT_EQ(out.str(),
            "\nEndpoints:\n"
            "  web          https://web.example\n"
            "  worker-long  address unknown\n"
            "  db           db.example:30001/tcp\n");
}

TEST(FailureLine, AbsentOrTheLinkAndReference) {
  base::StringWriter errOut;
  EXPECT_EQ(failureLine(errOut, std::nullopt), "");
  EXPECT_EQ(failureLine(errOut, Failure{"bld-1a2b3c", "https://p.example/failures/bld-1a2b3c"}),
            "\nWhy, in full:  https://p.example/failures/bld-1a2b3c (bld-1a2b3c)");
}

TEST(WatchAt, LinkOrSequence) {
  base::StringWriter errOut;
  upload::Deployment d;
  d.Sequence = 7;
  EXPECT_EQ(watchAt(errOut, d), "watch deployment #7 on the platform");
  d.URL = "https://p.example/apps/ada/web/revisions/7";
  EXPECT_EQ(watchAt(errOut, d), "watch it at https://p.example/apps/ada/web/revisions/7");
}

// A run on the shell's explanations, against endpoint.
DeployRun explainingRun(const std::string& endpoint) {
  static const cli::Command cmd("test", "test");
  static const cli::Settings settings;
  DeployRun run = cli::deployRun(cmd, settings);
  run.settings.endpoint = endpoint;
  return run;
}

TEST(ExplainProgressFailure, Rows) {
  const std::string hint = "watch it at https://p.example/r/5";
  zvclient::client::APIError unavailable = APIErrorFrom(503, R"({"error":"the platform is busy"})");
  unavailable.RetryAfter = 30s;
  struct Case {
    const char* name;
    base::Error err;
    const char* want;
  } cases[] = {
      {"old platform", apiError(APIErrorFrom(404, "404 page not found")),
       "http://127.0.0.1:9 cannot stream a deploy's progress \u2014 following one needs a newer platform\n"
       "The revision was uploaded and is building; watch it at https://p.example/r/5, or pass --detach to "
       "stop "
       "waiting on it"},
      {"ambiguous",
       apiError(APIErrorFrom(409, R"({"error":"application \"api\" is in several organizations",)"
                                  R"("organizations":["acme","ada"]})")),
       "application \"api\" is in several organizations\nPass --org with one of: [acme ada]"},
      {"unavailable with retry", apiError(unavailable),
       "the platform is busy Try again in 30s.\nThe revision was uploaded and is building; watch it at "
       "https://p.example/r/5"},
      {"unavailable", apiError(APIErrorFrom(503, R"({"error":"down"})")),
       "down\nThe revision was uploaded and is building; watch it at https://p.example/r/5"},
      {"explained 404", apiError(APIErrorFrom(404, R"({"error":"revision not found"})")),
       "revision not found"},
      {"409 without organizations", apiError(APIErrorFrom(409, R"({"error":"busy"})")), "busy"},
      {"other", base::newError("connection reset"), "connection reset"},
  };
  for (const auto& c : cases) {
    base::Error got = explainProgressFailure(explainingRun("http://127.0.0.1:9"), c.err, hint);
    EXPECT_EQ(got.message(), c.want) << c.name;
    // The old-platform advice is a plain error (newerPlatform); the others keep the answer reachable.
    if (std::string(c.name) != "old platform") {
      EXPECT_EQ(base::as<zvclient::client::APIError>(got) != nullptr,
                base::as<zvclient::client::APIError>(c.err) != nullptr)
          << c.name;
    }
  }
}

// The view off a terminal, on a clock the test moves.
class ProgressViewTest : public testing::Test {
 protected:
  progressView view(bool buildLogs = true) { return progressView(out_, buildLogs, clock_.Func()); }
  ui::ScopedNoColor noColor_{std::nullopt};
  base::StringWriter out_;
  ui::FakeClock clock_;
};

TEST_F(ProgressViewTest, PhasesFromPendingToRunning) {
  progressView v(out_, true, clock_.Func());
  v.frame(statusFrame("pending"));
  clock_.Advance(2s);
  v.frame(statusFrame("building"));
  v.frame(lineFrame("web", "#1 [internal] load build definition"));
  clock_.Advance(61s);
  v.frame(statusFrame("built"));
  clock_.Advance(1s);
  v.frame(statusFrame("deploying"));  // the same phase: one spinner, one line
  clock_.Advance(1400ms);
  v.frame(statusFrame("running"));
  EXPECT_EQ(out_.str(), "Waiting for a build worker\u2026\n" + done("Queued for 2s") + "Building\u2026\n" +
                            "  web | #1 [internal] load build definition\n" + done("Built in 1m1s") +
                            "Waiting for the rollout\u2026\n" + done("Rolled out in 2s"));
  EXPECT_EQ(v.status().str(), "running");
  EXPECT_EQ(v.current(), phase::none);
}

TEST_F(ProgressViewTest, BuildLogsOffDropsLinesButNotNotes) {
  progressView v(out_, false, clock_.Func());
  v.frame(statusFrame("building"));
  v.frame(lineFrame("web", "step 1"));
  v.note("Lost the connection. Joining the deploy again.");
  v.abandon();
  EXPECT_EQ(out_.str(), "Building\u2026\nLost the connection. Joining the deploy again.\n" +
                            done("Building \u2014 stopped watching after 0s"));
}

TEST_F(ProgressViewTest, LinesAndNotesWithoutASpinnerArePlain) {
  progressView v(out_, true, clock_.Func());
  v.frame(lineFrame("api", "hello\x1b[31m"));
  v.note("a note");
  EXPECT_EQ(out_.str(), "  api | hello\\x1b[31m\na note\n");
}

TEST_F(ProgressViewTest, FirstStatusRunningOpensNoSpinner) {
  progressView v(out_, true, clock_.Func());
  v.frame(statusFrame("running"));
  v.abandon();
  EXPECT_EQ(out_.str(), "");
}

TEST_F(ProgressViewTest, StatusFrameKeepsFailureAndEndpointsButNotItsLine) {
  progressView v(out_, true, clock_.Func());
  v.frame(statusFrame("building"));
  ProgressFrame f = statusFrame("failed");
  f.Line = "not printed";
  f.Service = "web";
  f.Failure = Failure{"bld-1", "https://p.example/failures/bld-1"};
  Endpoint e;
  e.Service = "web";
  f.Endpoints = {e};
  clock_.Advance(4s);
  v.frame(f);
  EXPECT_EQ(out_.str(), "Building\u2026\n" + done("Build failed after 4s"));
  ASSERT_TRUE(v.failure());
  EXPECT_EQ(v.failure()->Reference, "bld-1");
  EXPECT_EQ(v.endpoints().size(), 1u);
}

TEST_F(ProgressViewTest, FailureAndEndpointsReplaceEarlierOnes) {
  progressView v(out_, true, clock_.Func());
  ProgressFrame a;
  a.Failure = Failure{"one", ""};
  ProgressFrame b;
  b.Failure = Failure{"two", ""};
  v.frame(a);
  v.frame(b);
  Endpoint e1, e2;
  e1.Service = "a";
  e2.Service = "b";
  ProgressFrame c;
  c.Endpoints = {e1};
  ProgressFrame d;
  d.Endpoints = {e2};
  v.frame(c);
  v.frame(d);
  EXPECT_EQ(v.failure()->Reference, "two");
  ASSERT_EQ(v.endpoints().size(), 1u);
  EXPECT_EQ(v.endpoints()[0].Service, "b");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(ProgressViewTest, ClosingLinesByStatus) {
  struct Case {
    const char* open;
    const char* close;
    std::string want;
  } cases[] = {
      {"pending", "failed", "Waiting for a build worker\u2026\n" + done("Failed after 3s")},
      {"deploying", "failed", "Rolling out\u2026\n" + done("Rollout failed after 3s")},
      {"building", "cancelled", "Building\u2026\n" + done("Cancelled after 3s")},
      {"deploying", "rolled_back", "Rolling out\u2026\n" + done("Superseded by a newer revision after 3s")},
      {"pending", "building",
       "Waiting for a build worker\u2026\n" + done("Queued for 3s") + "Building\u2026\n"},
  };
  for (const auto& c : cases) {
    base::StringWriter out;
    progressView v(out, true, clock_.Func());
    v.transition(c.open);
    clock_.Advance(3s);
    v.transition(c.close);
    v.close("");  // nothing runs any more, or the new phase ends with its summary
    std::string want = c.want;
    if (phaseOf(c.close) != phase::none) want += done(phaseSummary(phaseOf(c.close), "0s"));
    EXPECT_EQ(out.str(), want) << c.open << " -> " << c.close;
  }
}

TEST_F(ProgressViewTest, FailOnATerminalHasRedBrackets) {
  base::StringWriter tty(true);
  auto ticker = std::make_shared<ui::ManualTicker>();
  ui::SpinnerOptions so;
  so.ticker = ticker;
  progressView v(tty, true, clock_.Func(), so);
  v.transition("building");
  ticker->AwaitReader();
  v.transition("failed");
  EXPECT_NE(tty.str().find("\033[31m[\033[0m"), std::string::npos) << tty.str();
  EXPECT_NE(tty.str().find("Build failed after 0s\n"), std::string::npos) << tty.str();
}

// ---- following a stream ----

// A progress route whose answers follow a script, one entry per connection;
// later connections are answered 500.
class ScriptedStream {
 public:
  struct Connection {
    std::vector<std::string> lines;
    std::chrono::nanoseconds lasts{0};  // the fake clock moves this much while it is open
  };
  ScriptedStream(FakePlatform& p, ui::FakeClock& clock, std::string path, std::vector<Connection> script)
      : p_(p), clock_(clock), path_(std::move(path)), script_(std::move(script)) {
    arm();
  }
  // The server may still be inside an answer when the client has what it needs.
  ~ScriptedStream() {
    std::unique_lock<std::mutex> l(activeMu_);
    idle_.wait(l, [this] { return active_ == 0; });
  }
  int served() const { return served_.load(); }

 private:
  // Sets the answer of the next connection.
  void arm() {
    const size_t i = static_cast<size_t>(served_.load());
    if (i >= script_.size()) {
      p_.on("GET " + path_, 500, "{}");
      return;
    }
    Answer a;
    a.stream = [this, c = script_[i]](httplib::DataSink& sink) {
      {
        std::lock_guard<std::mutex> l(activeMu_);
        ++active_;
      }
      for (const auto& l : c.lines) {
        std::string line = l + "\n";
        sink.write(line.data(), line.size());
      }
      clock_.Advance(c.lasts);
      ++served_;
      arm();
      std::lock_guard<std::mutex> l(activeMu_);
      --active_;
      idle_.notify_all();
    };
    p_.on("GET " + path_, a);
  }

  FakePlatform& p_;
  ui::FakeClock& clock_;
  std::string path_;
  std::vector<Connection> script_;
  std::atomic<int> served_{0};
  std::mutex activeMu_;
  std::condition_variable idle_;
  int active_ = 0;  // answers being written; guarded by activeMu_
};

class RejoinTest : public testing::Test {
 protected:
  sleepFunc recordSleeps() {
    return [this](const base::Context&, std::chrono::nanoseconds d) {
      std::lock_guard<std::mutex> l(mu_);
      sleeps_.push_back(d);
      return base::Error();
    };
  }
  std::vector<std::chrono::nanoseconds> sleeps() {
    std::lock_guard<std::mutex> l(mu_);
    return sleeps_;
  }
  const std::string path_ = "/cli/applications/web/deployments/rev_1/progress";
  ui::ScopedNoColor noColor_{std::nullopt};
  FakePlatform platform_;
  ui::FakeClock clock_;
  base::StringWriter out_;
  std::mutex mu_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

constexpr const char* kBuilding = R"({"status":"building"})";
constexpr const char* kLost = "Lost the connection. Joining the deploy again.\n";

TEST_F(RejoinTest, QuickDropsBackOffAndALongConnectionResets) {
  ScriptedStream s(platform_, clock_, path_,
                   {{{kBuilding}, 1s},
                    {{kBuilding}, 2s},
                    {{kBuilding}, 3s},
                    {{kBuilding}, 12s},  // long enough: the count starts again
                    {{kBuilding}, 1s},
                    {{kBuilding, R"({"end":"Deployment #1 of web/main is running."})"}, 0s}});
  progressView v(out_, true, clock_.Func());
  auto end = followRejoining({}, v, platform_.client(), "web", "rev_1", {}, recordSleeps());
  ASSERT_TRUE(end.ok()) << end.error().message();
  EXPECT_EQ(*end, "Deployment #1 of web/main is running.");
  EXPECT_EQ(sleeps(), (std::vector<std::chrono::nanoseconds>{0s, 1s, 2s, 0s, 1s}));
  std::string want = "Building\u2026\n";
  for (int i = 0; i < 5; ++i) want += kLost;
  EXPECT_EQ(out_.str(), want);
}

TEST_F(RejoinTest, TheSixthQuickDropGivesUp) {
  std::vector<ScriptedStream::Connection> script(6, {{kBuilding}, 1s});
  ScriptedStream s(platform_, clock_, path_, script);
  progressView v(out_, true, clock_.Func());
  auto end = followRejoining({}, v, platform_.client(), "web", "rev_1", {}, recordSleeps());
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error(), ErrLinkLost);
  EXPECT_EQ(sleeps(), (std::vector<std::chrono::nanoseconds>{0s, 1s, 2s, 4s, 8s}));
  EXPECT_EQ(s.served(), 6);
}

// The run's limits replace the shipped ones: a shorter reset window, fewer
// quick drops tolerated and a smaller backoff unit.
TEST_F(RejoinTest, TheLimitsComeFromTheRun) {
  WatchLimits limits;
  limits.shortConnection = 2s;
  limits.maxQuickDrops = 2;
  limits.backoffUnit = 10ms;
  ScriptedStream s(platform_, clock_, path_,
                   {{{kBuilding}, 1s}, {{kBuilding}, 3s}, {{kBuilding}, 1s}, {{kBuilding}, 1s}});
  progressView v(out_, true, clock_.Func());
  auto end = followRejoining({}, v, platform_.client(), "web", "rev_1", {}, recordSleeps(), limits);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error(), ErrLinkLost);
  // 3 s outlasts the 2 s window and resets the count; two quick drops later it gives up.
  EXPECT_EQ(sleeps(), (std::vector<std::chrono::nanoseconds>{0s, 0s, 10ms}));
  EXPECT_EQ(s.served(), 4);
}

TEST_F(RejoinTest, ARefusalBeforeAnyStatusIsReturned) {
  platform_.on("GET " + path_, 404, "404 page not found");
  progressView v(out_, true, clock_.Func());
  auto end = followRejoining({}, v, platform_.client(), "web", "rev_1", {}, recordSleeps());
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(cli::missingRoute(end.error())) << end.error().message();
  EXPECT_TRUE(sleeps().empty());
}

TEST_F(RejoinTest, AStreamClosedBeforeAnyStatusReturnsNothing) {
  ScriptedStream s(platform_, clock_, path_, {{{R"({"ping":true})"}, 0s}});
  progressView v(out_, true, clock_.Func());
  auto end = followRejoining({}, v, platform_.client(), "web", "rev_1", {}, recordSleeps());
  ASSERT_TRUE(end.ok()) << end.error().message();
  EXPECT_EQ(*end, "");
  EXPECT_EQ(s.served(), 1);
}

TEST_F(RejoinTest, ARefusalAfterAStatusCountsAsADrop) {
  std::atomic<int> calls{0};
  Answer works;
  works.stream = [&](httplib::DataSink& sink) {
    const int n = ++calls;
    std::string line = n == 1 ? std::string(kBuilding) + "\n" : std::string(R"({"end":"done."})") + "\n";
    sink.write(line.data(), line.size());
    // The next connection is refused as an old platform would.
    if (n == 1) platform_.on("GET " + path_, 404, "404 page not found");
  };
  platform_.on("GET " + path_, works);
  progressView v(out_, true, clock_.Func());
  int slept = 0;
  sleepFunc sleep = [&](const base::Context&, std::chrono::nanoseconds) {
    if (++slept == 2) platform_.on("GET " + path_, works);  // after the refusal: the route is back
    return base::Error();
  };
  auto end = followRejoining({}, v, platform_.client(), "web", "rev_1", {}, sleep);
  ASSERT_TRUE(end.ok()) << end.error().message();
  EXPECT_EQ(*end, "done.");
  EXPECT_EQ(slept, 2);
  EXPECT_EQ(out_.str(), std::string("Building\u2026\n") + kLost + kLost);
}

TEST_F(RejoinTest, AnEndedContextEndsTheWaitQuietly) {
  ScriptedStream s(platform_, clock_, path_, {{{kBuilding}, 0s}});
  progressView v(out_, true, clock_.Func());
  auto [ctx, cancel] = base::Context::WithCancel({});
  sleepFunc sleep = [&](const base::Context& c, std::chrono::nanoseconds) {
    cancel();
    return c.err();
  };
  auto end = followRejoining(ctx, v, platform_.client(), "web", "rev_1", {}, sleep);
  ASSERT_TRUE(end.ok()) << end.error().message();
  EXPECT_EQ(*end, "");
}

// followDeployment in-process, without interception.
class WatchFollowTest : public RejoinTest {
 protected:
  void SetUp() override {
    cmd_.SetIO({&in_, &out_, &err_});
    settings_.hooks.sleep = recordSleeps();
    settings_.hooks.isInteractive = [](const cli::Command&) { return false; };
    settings_.hooks.openBrowser = [this](const std::string& url) {
      opened_.push_back(url);
      return base::Error();
    };
    dep_.ID = "rev_1";
    dep_.Sequence = 5;
    dep_.URL = platform_.url() + "/apps/ada/web/revisions/5";
  }
  base::Status follow(bool browser = false) {
    return followDeployment(run(), "web", dep_, true, browser, "");
  }
  // A run on the shell's seams, on ctx, against the fake platform.
  DeployRun run(const base::Context& ctx = {}) {
    DeployRun r = cli::deployRun(cmd_, settings_);
    r.ctx = ctx;
    r.settings.endpoint = platform_.url();
    r.client = platform_.client();
    return r;
  }
  base::StringReader in_{""};
  base::StringWriter err_;
  cli::Command cmd_{"test", "test"};
  cli::Settings settings_;
  upload::Deployment dep_;
  std::vector<std::string> opened_;
};

TEST_F(WatchFollowTest, AnEndTextWithoutATerminalStatusAsksTheRevision) {
  ScriptedStream s(
      platform_, clock_, path_,
      {{{R"({"status":"deploying"})", R"({"status":"running","end":"Deployment #5 is running."})"}, 0s}});
  platform_.on("GET /cli/applications/web/deployments/rev_1", 200,
               R"({"id":"rev_1","sequence":5,"status":"running"})");
  auto st = follow();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_NE(out_.str().find("Rolled out in"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("\n\nDeployment #5 is running.\n"), std::string::npos) << out_.str();
}

TEST_F(WatchFollowTest, AnEndTextTheRevisionCannotConfirmFails) {
  ScriptedStream s(platform_, clock_, path_,
                   {{{R"({"status":"deploying"})", R"({"end":"Deployment #5 stopped."})"}, 0s}});
  platform_.on("GET /cli/applications/web/deployments/rev_1", 200,
               R"({"id":"rev_1","sequence":5,"status":"deploying"})");
  auto st = follow();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Deployment #5 stopped.");
  EXPECT_NE(out_.str().find("Rolling out \u2014 stopped watching after"), std::string::npos) << out_.str();
}

TEST_F(WatchFollowTest, AFailureOpensItsPageAndFormsTheError) {
  ScriptedStream s(
      platform_, clock_, path_,
      {{{R"({"status":"building"})", R"({"failure":{"reference":"bld-9","url":"https://p.example/f/bld-9"}})",
         R"({"status":"failed"})", R"({"end":"Deployment #5 of web/main failed: exit code 2"})"},
        0s}});
  auto st = follow(true);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(
      st.error().message(),
      "Deployment #5 of web/main failed: exit code 2\nWhy, in full:  https://p.example/f/bld-9 (bld-9)");
  EXPECT_EQ(base::as<exitError>(st.error()), nullptr);
  EXPECT_EQ(opened_, std::vector<std::string>{"https://p.example/f/bld-9"});
  EXPECT_NE(out_.str().find("Build failed after"), std::string::npos) << out_.str();
}

TEST_F(WatchFollowTest, AnAnswerWithoutAnIdIsNotFollowed) {
  dep_.ID.clear();
  auto st = follow();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "the platform accepted the upload but named no revision to follow; watch it at " + dep_.URL);
  EXPECT_EQ(platform_.count(), 0u);
}

TEST_F(WatchFollowTest, LinkLostAndTheRevisionEnded) {
  std::vector<ScriptedStream::Connection> script(6, {{kBuilding}, 0s});
  ScriptedStream s(platform_, clock_, path_, script);
  platform_.on(
      "GET /cli/applications/web/deployments/rev_1", 200,
      R"({"id":"rev_1","sequence":5,"status":"rolled_back","statusReason":"a newer revision replaced it"})");
  auto st = follow();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Deployment #5 was rolled back. a newer revision replaced it");
  EXPECT_NE(out_.str().find(done("Superseded by a newer revision after 0s") + "\n"), std::string::npos)
      << out_.str();
}

TEST_F(WatchFollowTest, LinkLostWithoutATerminalStatus) {
  std::vector<ScriptedStream::Connection> script(6, {{kBuilding}, 0s});
  ScriptedStream s(platform_, clock_, path_, script);
  platform_.on("GET /cli/applications/web/deployments/rev_1", 200,
               R"({"id":"rev_1","sequence":5,"status":"building"})");
  auto st = follow();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(
      st.error().message(),
      "the connection to " + platform_.url() +
          " closed before the deploy finished\nNothing is known to be wrong with the revision; watch it at " +
          dep_.URL + ", or pass --detach to stop waiting on it");
}

}  // namespace
}  // namespace zv::deploy

namespace zv::deploy {
namespace {

TEST_F(WatchFollowTest, ASignalBeforeTheWatchRegisteredIsResolvedTheSameWay) {
  platform_.on("POST /cli/applications/web/deployments/rev_1/cancel", 200,
               R"({"id":"rev_1","sequence":5,"status":"cancelled"})");
  auto [root, cancelRoot] = base::Context::WithCancel({});
  cancelRoot(Terminated);  // the entry's routing got there first
  auto st = followDeployment(run(root), "web", dep_, true, false, "detach");
  ASSERT_FALSE(st.ok());
  const auto* e = base::as<exitError>(st.error());
  ASSERT_NE(e, nullptr) << st.error().message();
  EXPECT_EQ(e->code, 130);
  EXPECT_EQ(st.error().message(), "the rollout of revision #5 is cancelled; the previous revision stays up");
  // The slot is empty again: a later signal goes to the root context.
  auto [later, cancelLater] = base::Context::WithCancel({});
  RouteSignal(SIGINT, cancelLater);
  EXPECT_EQ(later.cause(), Interrupted);
}

TEST_F(WatchFollowTest, TheStreamIsToldTheAnswerAndTheTerminal) {
  ScriptedStream s(platform_, clock_, path_,
                   {{{R"({"status":"running"})", R"({"end":"Deployment #5 is running."})"}, 0s}});
  auto st = followDeployment(run(), "web", dep_, true, false, "terminate");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(platform_.last().query, "onInterrupt=terminate&terminal=0");
  EXPECT_EQ(out_.str(), "\nDeployment #5 is running.\n");
}

}  // namespace
}  // namespace zv::deploy
