#include "deploy/interrupt.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "base/io.h"
#include "cli/deploy.h"
#include "cli/prompt.h"
#include "cli/root.h"
#include "ui/test_env.h"
#include "zvclient/client/test_server.h"

namespace zv::deploy {
namespace {

using namespace std::chrono_literals;
using base::exitError;
using base::Interrupted;
using base::Terminated;
using zvclient::client::apiError;
using zvclient::client::APIErrorFrom;
using zvclient::client::testing::FakePlatform;

constexpr const char* kHint = "watch it at https://p.example/r/5";

// A run on the shell's explanations, against endpoint.
DeployRun explainingRun(const std::string& endpoint) {
  static const cli::Command cmd("test", "test");
  static const cli::Settings settings;
  DeployRun run = cli::deployRun(cmd, settings);
  run.settings.endpoint = endpoint;
  return run;
}

int codeOf(const base::Error& err) {
  const auto* e = base::as<exitError>(err);
  return e ? e->code : -1;
}

TEST(ParseInterruptAnswer, Answers) {
  struct Case {
    const char* text;
    const char* fallback;
    std::optional<std::string> want;
  } cases[] = {
      {"", "terminate", "terminate"},       {"  \t", "detach", "detach"},
      {"d", "terminate", "detach"},         {"D", "terminate", "detach"},
      {" Detach ", "terminate", "detach"},  {"t", "detach", "terminate"},
      {"TERMINATE", "detach", "terminate"}, {"x", "detach", std::nullopt},
      {"dt", "detach", std::nullopt},       {"yes", "detach", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseInterruptAnswer(c.text, c.fallback), c.want) << c.text;
}

TEST(CancelRefused, RowsAndStatuses) {
  zvclient::client::APIError deploying =
      APIErrorFrom(409, R"({"error":"revision #5 is already rolling out"})");
  deploying.RevisionStatus = "deploying";
  zvclient::client::APIError ended = APIErrorFrom(409, R"({"error":"revision #5 already ended as running"})");
  ended.RevisionStatus = "running";
  struct Case {
    const char* name;
    base::Error err;
    base::Error cause;
    int code;
    std::string want;
  } cases[] = {
      {"too late after SIGTERM", apiError(deploying), Terminated, 143,
       "too late to cancel: revision #5 is already rolling out\nThe rollout is already changing the stack; "
       "watch it at https://p.example/r/5"},
      {"too late after Ctrl-C", apiError(deploying), Interrupted, 1,
       "too late to cancel: revision #5 is already rolling out\nThe rollout is already changing the stack; "
       "watch it at https://p.example/r/5"},
      {"nothing to cancel", apiError(ended), Terminated, 143,
       "nothing to cancel: revision #5 already ended as running\nWatch it at https://p.example/r/5"},
      {"old platform", apiError(APIErrorFrom(404, "404 page not found")), Interrupted, 1,
       "http://127.0.0.1:9 cannot cancel a rollout \u2014 that needs a newer platform\nThe deploy carries "
       "on; "
       "watch it at https://p.example/r/5"},
      {"other", apiError(APIErrorFrom(500, R"({"error":"boom"})")), base::wrap("stop", Terminated), 143,
       "the cancel request failed: boom\nThe deploy may carry on; watch it at https://p.example/r/5"},
      {"cancelled context", base::Canceled, Interrupted, 1,
       "the cancel request failed: cancelled\nThe deploy may carry on; watch it at https://p.example/r/5"},
  };
  for (const auto& c : cases) {
    base::Error got = cancelRefused(explainingRun("http://127.0.0.1:9"), c.err, c.cause, kHint);
    EXPECT_EQ(codeOf(got), c.code) << c.name;
    EXPECT_EQ(got.message(), c.want) << c.name;
  }
}

TEST(StoppedWatching, ByTheParentsCause) {
  struct Case {
    const char* name;
    base::Error cause;
    int code;  // 0: no error
    std::string out, message;
  } cases[] = {
      {"interrupted", Interrupted, 0,
       "\nThe deploy carries on without this terminal \u2014 watch it at https://p.example/r/5\n", ""},
      {"terminated", Terminated, 143, "",
       "zv received SIGTERM before the deploy finished\nThe outcome is not known; watch it at "
       "https://p.example/r/5"},
      {"other", base::newError("gone"), 1, "",
       "the watch was cancelled before the deploy finished\nThe outcome is not known; watch it at "
       "https://p.example/r/5"},
      {"not ended", base::Error(), 1, "",
       "the watch was cancelled before the deploy finished\nThe outcome is not known; watch it at "
       "https://p.example/r/5"},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = base::Context::WithCancel({});
    if (c.cause) cancel(c.cause);
    base::StringWriter out;
    base::Error got = stoppedWatching(ctx, out, kHint);
    EXPECT_EQ(out.str(), c.out) << c.name;
    if (c.code == 0) {
      EXPECT_FALSE(got) << c.name;
    } else {
      EXPECT_EQ(codeOf(got), c.code) << c.name;
      EXPECT_EQ(got.message(), c.message) << c.name;
    }
  }
}

TEST(StoppedBy, QueueFirstThenTheParentsSignalCause) {
  causeQueue empty;
  {
    causeQueue q;
    EXPECT_TRUE(q.put(Terminated));
    EXPECT_FALSE(q.put(Interrupted));  // written once
    EXPECT_EQ(stoppedBy({}, q), Terminated);
  }
  auto [interrupted, cancelI] = base::Context::WithCancel({});
  cancelI(base::wrap("signal", Interrupted));
  EXPECT_TRUE(base::is(stoppedBy(interrupted, empty), Interrupted));
  auto [other, cancelO] = base::Context::WithCancel({});
  cancelO(base::newError("elsewhere"));
  EXPECT_FALSE(stoppedBy(other, empty));
  EXPECT_FALSE(stoppedBy({}, empty));
}

TEST(InterceptSignals, TheSlotTakesSignalsUntilReleased) {
  auto [root, cancel] = base::Context::WithCancel({});
  interception i = interceptSignals();
  for (int n = 0; n < 6; ++n) RouteSignal(SIGINT, cancel);
  EXPECT_FALSE(root.done());
  int queued = 0;
  while (i.signals->poll()) ++queued;
  EXPECT_EQ(queued, 4);  // the rest were dropped
  i.release();
  RouteSignal(SIGTERM, cancel);
  EXPECT_EQ(root.cause(), Terminated);
}

TEST(WatchSignalTask, TheFirstSignalCancelsTheWatchWithItsCause) {
  struct Case {
    int sig;
    base::Error cause;
  } cases[] = {{SIGINT, Interrupted}, {SIGTERM, Terminated}, {SIGUSR1, Terminated}};
  for (const auto& c : cases) {
    auto [watch, cancel] = base::Context::WithCancel({});
    auto signals = std::make_shared<SignalQueue>(4);
    auto causes = std::make_shared<causeQueue>();
    watchSignalTask task(watch, cancel, signals, causes);
    signals->offer(c.sig);
    signals->offer(SIGTERM);  // left for the question
    watch.wait();
    task.join();
    EXPECT_EQ(watch.cause(), c.cause) << c.sig;
    EXPECT_EQ(causes->take(), c.cause) << c.sig;
    EXPECT_EQ(signals->poll(), SIGTERM);
  }
}

TEST(WatchSignalTask, EndsWithTheWatch) {
  auto [watch, cancel] = base::Context::WithCancel({});
  auto causes = std::make_shared<causeQueue>();
  watchSignalTask task(watch, cancel, std::make_shared<SignalQueue>(4), causes);
  cancel();
  task.join();
  EXPECT_FALSE(causes->take());
}

// An interruption of revision #5 of web on a fake platform.
class InterruptionTest : public testing::Test {
 protected:
  void SetUp() override {
    cli::resetAnswerReader();
    settings_.hooks.isInteractive = [](const cli::Command&) { return true; };
    dep_.ID = "rev_1";
    dep_.Sequence = 5;
    dep_.URL = "https://p.example/r/5";
  }
  void TearDown() override { cli::resetAnswerReader(); }
  interruption make(base::Reader& in, const std::string& fallback) {
    cmd_.SetIO({&in, &out_, &err_});
    run_ = cli::deployRun(cmd_, settings_);
    run_.settings.endpoint = platform_.url();
    run_.client = platform_.client();
    return interruption(run_, "web", dep_, fallback, signals_);
  }
  ui::ScopedNoColor noColor_{std::nullopt};
  FakePlatform platform_;
  base::StringWriter out_, err_;
  cli::Command cmd_{"test", "test"};
  cli::Settings settings_;
  DeployRun run_;
  upload::Deployment dep_;
  std::shared_ptr<SignalQueue> signals_ = std::make_shared<SignalQueue>(4);
};

constexpr const char* kQuestion =
    "\nThe deploy is still running on the platform.\n"
    "  d) detach     stop watching, and let the deploy carry on (exit 0)\n"
    "  t) terminate  cancel the rollout, and keep the previous revision up (exit 130)\n"
    "Choose d or t. Enter or Ctrl-C again: ";

TEST_F(InterruptionTest, AskReadsAnAnswer) {
  struct Case {
    const char* input;
    const char* fallback;
    const char* want;
    int reprompts;
  } cases[] = {
      {"d\n", "terminate", "detach", 0},    {"D\n", "terminate", "detach", 0},
      {"t\n", "detach", "terminate", 0},    {"\n", "terminate", "terminate", 0},
      {"\n", "detach", "detach", 0},        {"", "detach", "detach", 0},
      {"x\nt\n", "detach", "terminate", 1}, {"x\n?\nd", "terminate", "detach", 2},
      {"x\n", "detach", "detach", 1},
  };
  for (const auto& c : cases) {
    out_.clear();
    cli::resetAnswerReader();
    base::StringReader in(c.input);
    interruption i = make(in, c.fallback);
    EXPECT_EQ(i.ask(), c.want) << c.input;
    std::string want = std::string(kQuestion) + c.fallback + ". ";
    for (int n = 0; n < c.reprompts; ++n) want += "Choose d or t: ";
    EXPECT_EQ(out_.str(), want) << c.input;
  }
}

// A pipe whose writing end stays open: the question waits on it.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int readEnd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
};

TEST_F(InterruptionTest, ASignalEndsTheQuestion) {
  struct Case {
    int sig;
    const char* fallback;
    const char* want;
  } cases[] = {
      {SIGINT, "detach", "detach"}, {SIGINT, "terminate", "terminate"}, {SIGTERM, "detach", "terminate"}};
  for (const auto& c : cases) {
    out_.clear();
    cli::resetAnswerReader();
    Pipe p;
    base::FdReader in(p.readEnd());
    interruption i = make(in, c.fallback);
    std::thread later([this, sig = c.sig] {
      std::this_thread::sleep_for(50ms);
      signals_->offer(sig);
    });
    EXPECT_EQ(i.ask(), c.want) << c.sig;
    later.join();
    EXPECT_EQ(out_.str(), std::string(kQuestion) + c.fallback + ". \n") << c.sig;
  }
}

TEST_F(InterruptionTest, DetachCarriesOnWhateverThePlatformSays) {
  for (int status : {200, 409, 500}) {
    out_.clear();
    platform_.on("POST /cli/applications/web/deployments/rev_1/detach", status,
                 status == 200 ? R"({"id":"rev_1","sequence":5,"detached":true})" : R"({"error":"no"})");
    base::StringReader in("");
    interruption i = make(in, "detach");
    EXPECT_FALSE(i.detach({})) << status;
    EXPECT_EQ(out_.str(),
              "\nThe deploy carries on without this terminal \u2014 watch it at https://p.example/r/5\n");
    EXPECT_EQ(platform_.last().target, "/cli/applications/web/deployments/rev_1/detach");
  }
}

TEST_F(InterruptionTest, DetachIsSentAfterTheWatchEnded) {
  platform_.on("POST /cli/applications/web/deployments/rev_1/detach", 200, R"({"detached":true})");
  auto [parent, cancel] = base::Context::WithCancel({});
  cancel(Interrupted);
  base::StringReader in("");
  interruption i = make(in, "detach");
  EXPECT_FALSE(i.detach(parent));
  EXPECT_EQ(platform_.count(), 1u);
}

TEST_F(InterruptionTest, TerminateConfirmed) {
  platform_.on("POST /cli/applications/web/deployments/rev_1/cancel", 200,
               R"({"id":"rev_1","sequence":5,"status":"cancelled"})");
  base::StringReader in("");
  interruption i = make(in, "terminate");
  auto [parent, cancel] = base::Context::WithCancel({});
  cancel(Terminated);
  base::Error err = i.terminate(parent, Terminated);
  EXPECT_EQ(codeOf(err), 130);
  EXPECT_EQ(err.message(), "the rollout of revision #5 is cancelled; the previous revision stays up");
  EXPECT_EQ(out_.str(), "Cancelling the rollout of revision #5\u2026\n[Z\u283FV] Cancelled revision #5\n");
}

TEST_F(InterruptionTest, TerminateRefused) {
  platform_.on("POST /cli/applications/web/deployments/rev_1/cancel", 409,
               R"({"error":"revision #5 is already rolling out","status":"deploying"})");
  base::StringReader in("");
  interruption i = make(in, "terminate");
  base::Error err = i.terminate({}, Terminated);
  EXPECT_EQ(codeOf(err), 143);
  EXPECT_EQ(
      err.message(),
      "too late to cancel: revision #5 is already rolling out\nThe rollout is already changing the stack; "
      "watch it at https://p.example/r/5");
  EXPECT_EQ(out_.str(),
            "Cancelling the rollout of revision #5\u2026\n[Z\u283FV] Could not cancel revision #5\n");
}

TEST_F(InterruptionTest, ResolveWithoutAPersonTerminatesAtOnce) {
  settings_.hooks.isInteractive = [](const cli::Command&) { return false; };
  platform_.on("POST /cli/applications/web/deployments/rev_1/cancel", 200,
               R"({"id":"rev_1","sequence":5,"status":"cancelled"})");
  base::StringReader in("d\n");
  interruption i = make(in, "detach");
  base::Error err = i.resolve({}, Interrupted);
  EXPECT_EQ(codeOf(err), 130);
  EXPECT_EQ(out_.str().find("Choose"), std::string::npos) << out_.str();
}

TEST_F(InterruptionTest, ResolveAsksAfterCtrlC) {
  platform_.on("POST /cli/applications/web/deployments/rev_1/detach", 200, R"({"detached":true})");
  base::StringReader in("d\n");
  interruption i = make(in, "terminate");
  EXPECT_FALSE(i.resolve({}, Interrupted));
  EXPECT_NE(out_.str().find("carries on without this terminal"), std::string::npos) << out_.str();
}

}  // namespace
}  // namespace zv::deploy
