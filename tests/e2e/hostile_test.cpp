// `zv deploy` through the built binary under a hostile platform and hostile
// surroundings: a reader of standard output that goes away mid-deploy, a
// closed terminal (SIGHUP) and SIGQUIT, a first progress connection that is
// reset, a cancel request that hangs while the user signals again, and what
// killed runs left in the temporary directory.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/platform_child.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using zve2e::Platform;
using zve2e::zvOptions;
using Lines = std::vector<std::string>;

constexpr const char* kCompose = "name: demo\nservices:\n  web:\n    build: ./web\n";
constexpr const char* kLost = "Lost the connection. Joining the deploy again.\n";

std::string crlfToLf(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
  return out;
}

size_t count(const std::string& s, const std::string& needle) {
  size_t n = 0;
  for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
  return n;
}

class Hostile : public testing::Test {
 protected:
  void SetUp() override {
    home_.write("compose.yaml", kCompose);
    home_.write("web/Dockerfile", "FROM scratch\nCOPY . /\n");
    home_.write("web/index.html", "hello\n");
  }
  // A platform whose builds take stepMs a step, with faults.
  void start(int stepMs, const Lines& faults = {}) {
    platform_ = std::make_unique<Platform>("", faults, Lines{"--step-ms", std::to_string(stepMs)});
    ASSERT_FALSE(platform_->url().empty()) << "the dev platform did not start";
    platform_->creditAll();
  }
  zvtest::RunOptions options(Lines args) {
    return zvOptions(*platform_, home_, std::move(args)).withEnv("TERM", "xterm").withTimeout(60s);
  }
  Lines deployArgs(Lines extra = {}) {
    Lines a = {"deploy", "--app", "fresh", "--org", "ada", "--deployment", "main", "--yes"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  int requestsTo(const std::string& suffix) const {
    int n = 0;
    for (const auto& r : platform_->requests()) {
      const std::string path = r.target.substr(0, r.target.find('?'));
      n += path.ends_with(suffix) ? 1 : 0;
    }
    return n;
  }
  std::string revisionURL() const { return platform_->url() + "/apps/ada/fresh/revisions/"; }

  zvtest::TempDir home_;
  std::unique_ptr<Platform> platform_;
};

// ---- a reader that goes away ----

// `zv deploy | grep -m1 queued`: once the revision exists, the first failed
// write detaches (the platform is told, nothing is cancelled) and zv ends 1
// with the write error and the watch hint, never killed by SIGPIPE.
TEST_F(Hostile, AClosedOutputPipeDetaches) {
  // Steps short enough that the watch soon writes the next phase's line.
  start(500);
  Lines args = {"-c", "\"$0\" \"$@\" | grep -m1 queued; exit ${PIPESTATUS[0]}", ZV_BINARY};
  for (const auto& a : deployArgs()) args.push_back(a);
  auto r = zvtest::RunProgram("/bin/bash", options(args).withArgs(args));
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(
      r.err.find("zv: write: Broken pipe\nThe deploy carries on without this terminal \u2014 watch it at " +
                 revisionURL()),
      std::string::npos)
      << r.err;
  EXPECT_EQ(requestsTo("/detach"), 1);
  EXPECT_EQ(requestsTo("/cancel"), 0);
}

// ---- a closed terminal and SIGQUIT ----

struct SignalCase {
  const char* name;
  int signal;
  int status;  // outside a rollout watch
};

class SignalOutsideTheWatch : public Hostile, public testing::WithParamInterface<SignalCase> {};

// During the upload (held back by the platform) the signal cancels the run:
// it is not killed, and ends with the signal's own status.
TEST_P(SignalOutsideTheWatch, EndsTheRunWithItsStatus) {
  const SignalCase& c = GetParam();
  start(20, {"delay,route=*/bundle*,delayMs=20000"});
  auto child = zvtest::Child::Start(ZV_BINARY, options(deployArgs()));
  ASSERT_TRUE(child->waitForOutput("Uploading ", 30s)) << child->out() << child->err();
  child->signal(c.signal);
  auto r = child->wait();
  ASSERT_FALSE(r.timedOut);
  EXPECT_FALSE(r.signaled) << "killed by signal " << r.signal;
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_NE(r.err.find("zv: "), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalOutsideTheWatch,
                         testing::Values(SignalCase{"SIGTERM", SIGTERM, 143},
                                         SignalCase{"SIGHUP", SIGHUP, 129},
                                         SignalCase{"SIGQUIT", SIGQUIT, 131}),
                         [](const auto& info) { return std::string(info.param.name); });

class SignalDuringTheWatch : public Hostile, public testing::WithParamInterface<SignalCase> {};

// On pipes (no terminal) SIGHUP and SIGQUIT cancel the rollout as SIGTERM does.
TEST_P(SignalDuringTheWatch, CancelsTheRolloutAsSigtermDoes) {
  const SignalCase& c = GetParam();
  start(60000);
  auto child = zvtest::Child::Start(ZV_BINARY, options(deployArgs()));
  ASSERT_TRUE(child->waitForOutput("Watch it:", 30s)) << child->out() << child->err();
  std::this_thread::sleep_for(200ms);  // into the watch, whose question the signal skips
  child->signal(c.signal);
  auto r = child->wait();
  ASSERT_FALSE(r.timedOut);
  EXPECT_FALSE(r.signaled) << "killed by signal " << r.signal;
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_NE(r.err.find("is cancelled; the previous revision stays up"), std::string::npos) << r.err;
  EXPECT_EQ(requestsTo("/cancel"), 1);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringTheWatch,
                         testing::Values(SignalCase{"SIGHUP", SIGHUP, 0}, SignalCase{"SIGQUIT", SIGQUIT, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the first progress connection ----

// A reset right after the first progress request is a drop like any other:
// the watch joins again (its first rejoin waits for nothing) and follows the
// revision to its end. libcurl may itself retry a reused connection that died,
// so the deterministic count of rejoins is checked in-process (BadLink).
TEST_F(Hostile, AResetFirstProgressConnectionIsJoinedAgain) {
  start(20, {"close,route=*/progress,times=1"});
  auto r = zvtest::RunProgram(ZV_BINARY, options(deployArgs()));
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_LE(count(r.out, kLost), 1u) << r.out;
  EXPECT_EQ(r.err.find("try again"), std::string::npos) << r.err;
  EXPECT_EQ(requestsTo("/progress"), 2);
}

// ---- a cancel that hangs ----

struct HangCase {
  const char* name;
  int signal;  // 0: Ctrl-C typed at the terminal
  int status;
};

class HangingCancel : public Hostile, public testing::WithParamInterface<HangCase> {};

// The user chose terminate and the cancel request hangs: another signal ends
// zv at once, saying that the outcome is unknown and where to watch.
TEST_P(HangingCancel, AnotherSignalEndsTheWait) {
  const HangCase& c = GetParam();
  start(60000, {"delay,route=*/cancel,delayMs=50000"});
  auto pty = zvtest::PtyChild::Start(ZV_BINARY, options(deployArgs()));
  ASSERT_TRUE(pty->waitForOutput("Waiting for a build worker", 30s)) << pty->output();
  pty->send("\x03");
  ASSERT_TRUE(pty->waitForOutput("Choose d or t. Enter or Ctrl-C again: terminate. ", 10s)) << pty->output();
  pty->send("t\n");
  ASSERT_TRUE(pty->waitForOutput("Cancelling the rollout of revision #", 10s)) << pty->output();
  const auto asked = std::chrono::steady_clock::now();
  if (c.signal)
    pty->signal(c.signal);
  else
    pty->send("\x03");
  auto r = pty->wait();
  ASSERT_FALSE(r.timedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s) << "waited for the cancel's limit";
  EXPECT_EQ(r.status, c.status) << r.out;
  // On a terminal the hint's URL is a hyperlink around the same text.
  const std::string out = crlfToLf(r.out);
  const size_t at = out.find("zv: the outcome of the cancel is unknown \u2014 watch it at ");
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_NE(out.find(revisionURL(), at), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Signals, HangingCancel,
                         testing::Values(HangCase{"CtrlC", 0, 1}, HangCase{"SIGTERM", SIGTERM, 143},
                                         HangCase{"SIGHUP", SIGHUP, 129}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- leftovers of killed runs ----

void age(const std::string& path, std::chrono::hours by) {
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - by);
}

// A deploy (a dry run will do) first removes this user's staging older than a
// day from the temporary directory; newer files and other users' stay.
TEST_F(Hostile, ADeploySweepsStaleStaging) {
  start(20);
  zvtest::TempDir tmp;
  tmp.write("zv-oci-killed/blobs/sha256/aa", "blob");
  age(tmp.join("zv-oci-killed"), 48h);
  age(tmp.write("zv-forward-killed.tar.gz", "x"), 48h);
  age(tmp.write("zv-forward-running.tar.gz", "x"), 1h);
  const std::string others = tmp.write("zv-forward-others.tar.gz", "x");
  ASSERT_EQ(::chown(others.c_str(), ::geteuid() + 4242, ::getegid() + 4242), 0) << "the tests run as root";
  age(others, 48h);
  auto r = zvtest::RunProgram(
      ZV_BINARY, options({"deploy", "--app", "fresh", "--dry-run"}).withEnv("TMPDIR", tmp.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(tmp.join("zv-oci-killed")));
  EXPECT_FALSE(std::filesystem::exists(tmp.join("zv-forward-killed.tar.gz")));
  EXPECT_TRUE(std::filesystem::exists(tmp.join("zv-forward-running.tar.gz")));
  EXPECT_TRUE(std::filesystem::exists(others));
}

}  // namespace
