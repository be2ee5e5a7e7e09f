#include "cli/toggle.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/io.h"
#include "cli/exit.h"
#include "cli/main.h"
#include "cli/root.h"
#include "tests/support/process.h"
#include "ui/link.h"
#include "ui/test_env.h"
#include "zvclient/client/client.h"

namespace zv::cli {
namespace {

using namespace std::chrono_literals;
using zvclient::client::APIError;
using zvclient::client::apiError;
using zvclient::client::APIErrorFrom;

TEST(RevisionCount, SingularOnlyForOne) {
  for (auto [n, want] : std::vector<std::pair<size_t, std::string>>{
           {0, "0 revisions"}, {1, "1 revision"}, {2, "2 revisions"}, {12, "12 revisions"}})
    EXPECT_EQ(revisionCount(n), want) << n;
}

struct FailureCase {
  const char* name;
  std::string verb;
  int status;
  std::string body;
  std::string message;
  bool unchanged;  // the very error that came in
};

class ExplainToggleFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ExplainToggleFailure, Rewrites) {
  const FailureCase& c = GetParam();
  base::StringWriter errOut;
  base::Error in = base::wrap("activate", apiError(APIErrorFrom(c.status, c.body)));
  base::Error got = explainToggleFailure(in, c.verb, "https://api.example.com", errOut);
  EXPECT_EQ(got.message(), c.message);
  if (c.unchanged) {
    EXPECT_EQ(got, in);
  } else {
    EXPECT_EQ(base::as<APIError>(got), nullptr) << "a plain error carrying only its text";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ExplainToggleFailure,
    ::testing::Values(
        FailureCase{
            "NoCreditEmpty", "start", 402,
            R"({"error":"out of credit","balanceCents":0,"billingUrl":"https://zarvo.example/billing/acme"})",
            "out of credit\nBalance: $0.00. Top up at https://zarvo.example/billing/acme", false},
        FailureCase{"NoCreditNegative", "start", 402,
                    R"({"error":"out of credit","balanceCents":-320,"billingUrl":"https://zarvo.example/b"})",
                    "out of credit\nBalance: $-3.20. Top up at https://zarvo.example/b", false},
        FailureCase{"NoCreditUnknownBalance", "start", 402,
                    R"({"error":"out of credit","billingUrl":"https://zarvo.example/b"})",
                    "out of credit\nBalance: unknown. Top up at https://zarvo.example/b", false},
        FailureCase{"NoCreditWithoutBillingURL", "start", 402,
                    R"({"error":"out of credit","balanceCents":0})", "activate: out of credit", true},
        FailureCase{
            "OldPlatformStop", "stop", 404, "404 page not found",
            "https://api.example.com cannot switch a deployment stop \u2014 `zv stop` needs a newer platform",
            false},
        FailureCase{
            "OldPlatformStart", "start", 404, "",
            "https://api.example.com cannot switch a deployment start \u2014 `zv start` needs a newer "
            "platform",
            false},
        FailureCase{"UnknownDeployment", "start", 404, R"({"error":"deployment \"x\" not found"})",
                    "deployment \"x\" not found", false},
        FailureCase{"Ambiguous", "stop", 409,
                    R"({"error":"application \"api\" is ambiguous","organizations":["ada","acme"]})",
                    "application \"api\" is ambiguous\nPass --org with one of: [ada acme]", false},
        FailureCase{"AlreadyRunning", "start", 409, R"({"error":"deployment \"main\" is already running"})",
                    "deployment \"main\" is already running", false},
        FailureCase{"Forbidden", "stop", 403, R"({"error":"a scoped token cannot stop this"})",
                    "a scoped token cannot stop this", false},
        FailureCase{"ServerError", "start", 500, R"({"error":"database down"})", "activate: database down",
                    true},
        FailureCase{"Busy", "start", 503, R"({"error":"busy"})", "activate: busy", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExplainToggleFailureOther, NotAnAnswerPassesThrough) {
  base::StringWriter errOut;
  base::Error plain = base::newError("connection refused");
  EXPECT_EQ(explainToggleFailure(plain, "start", "https://h.example", errOut), plain);
  EXPECT_FALSE(explainToggleFailure(base::Error(), "stop", "https://h.example", errOut));
}

TEST(ExplainToggleFailureOther, ThePlatformsWordsAreShownNotObeyed) {
  base::StringWriter errOut;
  base::Error got = explainToggleFailure(
      apiError(
          APIErrorFrom(402, R"({"error":"no\u001b[2J credit","billingUrl":"https://b.example/\u0007"})")),
      "start", "https://h.example", errOut);
  EXPECT_EQ(got.message(), "no\\x1b[2J credit\nBalance: unknown. Top up at https://b.example/\\a");
}

// A terminal-like writer: the billing link is judged on it.
class TerminalWriter final : public base::Writer {
 public:
  base::Status write(std::string_view) override { return {}; }
  bool isTerminal() const override { return true; }
};

TEST(ExplainToggleFailureOther, TheBillingLinkIsJudgedOnStandardError) {
  ui::ScopedNoColor color(std::nullopt);
  TerminalWriter tty;
  const std::string url = "https://zarvo.example/billing/acme";
  base::Error in =
      apiError(APIErrorFrom(402, R"({"error":"out","balanceCents":5,"billingUrl":")" + url + "\"}"));
  base::Error got = explainToggleFailure(in, "start", "https://h.example", tty);
  EXPECT_EQ(got.message(), "out\nBalance: $0.05. Top up at " + ui::Link(tty, url));
  EXPECT_NE(ui::Link(tty, url), url) << "a hyperlink on a terminal";
}

// The default watch follows the revision's progress: against a platform that
// is not there, the failed connections are joined again with backoff (through
// the settings' sleep) until the watch gives up, naming the platform.
TEST(DefaultHooksWatchStart, FollowsTheRevisionsProgress) {
  Hooks h = DefaultHooks();
  ASSERT_TRUE(h.watchStart);
  base::StringReader in("");
  base::StringWriter out;
  Command cmd("start", "");
  cmd.SetIO({&in, &out, &out});
  upload::Deployment d;
  d.ID = "rev_7";
  d.Sequence = 7;
  auto client = zvclient::client::New("http://127.0.0.1:9", "t");
  Settings settings;
  settings.endpoint = "http://127.0.0.1:9";
  std::vector<std::chrono::nanoseconds> waits;
  settings.hooks.sleep = [&waits](const base::Context&, std::chrono::nanoseconds d) {
    waits.push_back(d);
    return base::Error();
  };
  auto st = h.watchStart(base::Context::Background(), cmd, settings, client, settings.endpoint, "web", d,
                         false, false);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(
      st.error().message().find("the connection to http://127.0.0.1:9 closed before the deploy finished"),
      std::string::npos)
      << st.error().message();
  using std::chrono::seconds;
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{seconds(0), seconds(1), seconds(2), seconds(4),
                                                          seconds(8)}));
}

// A platform stand-in that answers the two toggle routes and records what it got.
class FakePlatform {
 public:
  FakePlatform() {
    srv_.Post(R"(/cli/applications/([^/]+)/deployments/([^/]+)/(activate|stop))",
              [this](const httplib::Request& req, httplib::Response& res) {
                {
                  std::lock_guard lock(mu_);
                  targets_.push_back(req.method + " " + req.target);
                }
                if (req.matches[3] == "activate")
                  res.set_content(R"({"name":"main","id":"rev_9","sequence":9,"status":"queued"})",
                                  "application/json");
                else
                  res.set_content(
                      R"({"name":"main","revisions":[{"id":"a","sequence":1},{"id":"b","sequence":2}]})",
                      "application/json");
              });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    for (int i = 0; i < 400 && !srv_.is_running(); ++i) std::this_thread::sleep_for(5ms);
  }
  ~FakePlatform() {
    srv_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> targets_;  // guarded by mu_
};

class ToggleEntry : public testing::Test {
 protected:
  int run(std::vector<std::string> args, const Hooks& hooks = DefaultHooks()) {
    out_.clear();
    err_.clear();
    return cli::Run(args, {&in_, &out_, &err_}, {}, hooks);
  }
  zvtest::TempDir dir_;
  std::string work_ = dir_.mkdir("work");
  zvtest::ScopedCwd cwd_{work_};
  zvtest::ScopedEnv endpointEnv_{"ZV_ENDPOINT", "http://127.0.0.1:9"};
  zvtest::ScopedEnv tokenEnv_{"ZV_TOKEN", std::nullopt};
  zvtest::ScopedEnv home_{"ZV_CONFIG_HOME", dir_.join("cfg")};
  base::StringReader in_{""};
  base::StringWriter out_, err_;
};

TEST_F(ToggleEntry, RefusalsComeInOrderApplicationDeploymentToken) {
  const std::string noApp =
      "zv: no application: pass --app <slug>, set `app:` in .zv.yml, or run inside a named directory\n";
  const std::string noDeployment =
      "zv: no deployment: name one, set `deployment:` in .zv.yml, or run on a branch\n";
  const std::string noToken =
      "zv: no API token: run `zv login`, pass --token, set $ZV_TOKEN, or put `token:` in .zv.yml\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"start", "--app", ""}, noApp},
      {{"stop", "--app="}, noApp},
      {{"start", "main", "--app="}, noApp},
      {{"start", "--app", "web"}, noDeployment},
      {{"stop", "--app", "web"}, noDeployment},
      {{"start", "main", "--app", "web"}, noToken},
      {{"stop", "main", "--app", "web"}, noToken},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.args), 1) << c.args.front();
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str(), c.err) << testing::PrintToString(c.args);
  }
}

TEST_F(ToggleEntry, TheProjectFileNamesTheDeployment) {
  dir_.write("work/.zv.yml", "app: web\ndeployment: preview\n");
  EXPECT_EQ(run({"stop"}), 1);
  EXPECT_EQ(err_.str(),
            "zv: no API token: run `zv login`, pass --token, set $ZV_TOKEN, or put `token:` in .zv.yml\n");
}

TEST_F(ToggleEntry, AtMostOneDeployment) {
  for (const char* verb : {"start", "stop"}) {
    EXPECT_EQ(run({verb, "a", "b", "--app", "web"}), 1);
    EXPECT_EQ(err_.str().rfind("zv: ", 0), 0u);
    EXPECT_EQ(err_.str().find("no API token"), std::string::npos) << "refused before the command ran";
  }
}

TEST_F(ToggleEntry, StartHandsTheActivatedRevisionToTheWatch) {
  FakePlatform platform;
  zvtest::ScopedEnv endpoint("ZV_ENDPOINT", platform.url());
  zvtest::ScopedEnv token("ZV_TOKEN", "zvt_test");
  struct Call {
    std::string app;
    upload::Deployment dep;
    bool buildLogs = false, browser = false;
    std::string printedBefore;
  };
  std::vector<Call> calls;
  Hooks hooks = DefaultHooks();
  hooks.watchStart = [&](const base::Context& ctx, const Command& cmd, const Settings& settings,
                         const zvclient::client::Client& client, const std::string& endpoint,
                         const std::string& app, const upload::Deployment& dep, bool buildLogs,
                         bool browser) -> base::Status {
    EXPECT_FALSE(ctx.done());
    EXPECT_EQ(cmd.Name(), "start");
    EXPECT_EQ(settings.endpoint, platform.url());
    EXPECT_EQ(endpoint, platform.url());
    EXPECT_EQ(client.BaseURL(), platform.url());
    calls.push_back({app, dep, buildLogs, browser, out_.str()});
    return withExitCode(143, base::newError("the watch ended"));
  };

  EXPECT_EQ(run({"start", "main", "--app", "web", "--build-logs", "--browser"}, hooks), 143);
  EXPECT_EQ(err_.str(), "zv: the watch ended\n");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].app, "web");
  EXPECT_EQ(calls[0].dep.ID, "rev_9");
  EXPECT_EQ(calls[0].dep.Sequence, 9);
  EXPECT_EQ(calls[0].dep.Status, "queued");
  EXPECT_EQ(calls[0].dep.URL, "");
  EXPECT_EQ(calls[0].dep.Digest, "");
  EXPECT_EQ(calls[0].dep.Warning, "");
  EXPECT_TRUE(calls[0].buildLogs);
  EXPECT_TRUE(calls[0].browser);
  EXPECT_EQ(calls[0].printedBefore, "Starting web/main \u2014 revision #9\n");

  EXPECT_EQ(run({"start", "main", "--app", "web"}, hooks), 143);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[1].buildLogs);
  EXPECT_FALSE(calls[1].browser);

  for (const char* detach : {"-d", "--detach"}) {
    EXPECT_EQ(run({"start", "main", "--app", "web", detach}, hooks), 0) << err_.str();
    EXPECT_EQ(out_.str(), "Starting web/main \u2014 revision #9\n");
    EXPECT_EQ(err_.str(), "");
  }
  EXPECT_EQ(calls.size(), 2u) << "a detached start is not watched";

  EXPECT_EQ(run({"stop", "main", "--app", "web", "--org", "acme"}, hooks), 0) << err_.str();
  EXPECT_EQ(out_.str(), "Stopping web/main \u2014 2 revisions\n");
  EXPECT_EQ(platform.targets(), (std::vector<std::string>{
                                    "POST /cli/applications/web/deployments/main/activate",
                                    "POST /cli/applications/web/deployments/main/activate",
                                    "POST /cli/applications/web/deployments/main/activate",
                                    "POST /cli/applications/web/deployments/main/activate",
                                    "POST /cli/applications/web/deployments/main/stop?org=acme",
                                }));
}

TEST_F(ToggleEntry, HelpNamesTheFlags) {
  EXPECT_EQ(run({"start", "--help"}), 0);
  std::string help = out_.str();
  for (const char* want :
       {"zv start [deployment] [flags]", "-d, --detach",
        "return as soon as the platform accepts it, without watching", "print build output while watching",
        "open the failure page in a browser if it lands badly",
        "application slug (default: app: in .zv.yml, else the directory name)", "credit-gated"})
    EXPECT_NE(help.find(want), std::string::npos) << want << "\n" << help;
  EXPECT_EQ(run({"stop", "--help"}), 0);
  help = out_.str();
  for (const char* want : {"zv stop [deployment] [flags]", "--app", "never credit-gated"})
    EXPECT_NE(help.find(want), std::string::npos) << want << "\n" << help;
  EXPECT_EQ(help.find("--detach"), std::string::npos);
}

}  // namespace
}  // namespace zv::cli
