// The rollout watch against a hostile link and a reader that goes away, on the
// dev platform in this process (so that the stream's silence limit can be
// shortened): a stream that falls silent, a server that never answers and a
// first connection that is reset are joined again as drops; an output that
// fails detaches; and the sweep of what killed runs left in the temporary
// directory.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/exit.h"
#include "base/http.h"
#include "base/http_errors.h"
#include "bundle/pack.h"
#include "deploy/forward.h"
#include "deploy/watch.h"
#include "tests/support/process.h"
#include "tools/devplatform/devplatform.h"
#include "upload/upload.h"
#include "zvclient/client/client.h"

namespace zv::deploy {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLost = "Lost the connection. Joining the deploy again.\n";

size_t count(const std::string& s, const std::string& needle) {
  size_t n = 0;
  for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
  return n;
}

// Standard output whose reader has gone: every write fails once closed, and
// what was attempted is kept. The first failure can route a signal as well,
// as Ctrl-C ends `tee` and zv together.
class ClosingWriter final : public base::Writer {
 public:
  base::Status write(std::string_view data) override {
    std::lock_guard<std::mutex> l(mu_);
    attempted_ += data;
    if (!closed_) {
      written_ += data;
      return {};
    }
    if (signal_ && !signalled_) {
      signalled_ = true;
      base::RouteSignal(signal_, {});
    }
    return base::newError("write /dev/stdout: broken pipe");
  }
  void close(int alsoSignal = 0) {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    signal_ = alsoSignal;
  }
  std::string attempted() const {
    std::lock_guard<std::mutex> l(mu_);
    return attempted_;
  }

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  int signal_ = 0;
  bool signalled_ = false;
  std::string attempted_, written_;
};

class HostileWatch : public testing::Test {
 protected:
  void start(const std::vector<std::string>& faults, std::chrono::milliseconds step = 100ms) {
    devplatform::Options o;
    o.step = step;
    o.ping = 50ms;
    for (const std::string& f : faults) {
      auto parsed = devplatform::ParseFault(f);
      ASSERT_TRUE(parsed.ok()) << parsed.error().message();
      o.faults.push_back(*parsed);
    }
    platform_ = std::make_unique<devplatform::Server>(o);
    auto u = platform_->Start();
    ASSERT_TRUE(u.ok()) << u.error().message();
    url_ = *u;
    client_ = zvclient::client::Client::New(url_, platform_->Token(), transport_);
  }
  void TearDown() override {
    // The client shares the transport: both go, so no kept-alive connection
    // holds the server's stop.
    client_.reset();
    transport_.reset();
    if (platform_) platform_->Stop();
  }
  upload::Deployment upload() {
    dir_.write("web/Dockerfile", "FROM scratch\nCOPY . /\n");
    dir_.write("web/index.html", "hello\n");
    bundle::Bundle b;
    b.ComposeYAML = "services:\n  web:\n    build: ./web\n";
    bundle::Context c;
    c.Service = "web";
    c.ContextDir = "web";
    c.Dockerfile = "Dockerfile";
    auto p = bundle::packContext(base::Context::Background(), dir_.join("web"));
    EXPECT_TRUE(p.ok()) << p.error().message();
    if (p.ok()) {
      c.SHA256 = p->digest;
      c.TarGz = std::move(p->archive);
    }
    b.Contexts.push_back(std::move(c));
    auto d = upload::Bundle(base::Context(), *client_, "web", "main", "", b, {}, false, {});
    EXPECT_TRUE(d.ok()) << d.error().message();
    return d.ok() ? *d : upload::Deployment{};
  }
  // A run on out whose stream may be silent for 400 ms; a broken fix ends at
  // the guard's limit instead of hanging the suite.
  DeployRun run(base::Writer& out) {
    DeployRun r;
    auto [guarded, cancel] = base::Context::WithTimeout(base::Context::Background(), 30s);
    guardCancel_ = cancel;
    r.ctx = guarded;
    r.streams = {&in_, &out, &err_};
    r.settings.endpoint = url_;
    r.client = client_;
    r.limits.silence = 400ms;
    r.limits.backoffUnit = 1ms;
    return r;
  }
  int requestsTo(const std::string& suffix) const {
    int n = 0;
    for (const auto& r : platform_->Requests()) {
      const std::string path = r.target.substr(0, r.target.find('?'));
      n += path.ends_with(suffix) ? 1 : 0;
    }
    return n;
  }

  zvtest::TempDir dir_;
  std::shared_ptr<base::http::Transport> transport_ = std::make_shared<base::http::Transport>();
  std::unique_ptr<devplatform::Server> platform_;
  std::string url_;
  std::optional<zvclient::client::Client> client_;
  base::StringReader in_{""};
  base::StringWriter err_;
  base::CancelFunc guardCancel_;
};

struct LinkCase {
  const char* name;
  const char* fault;
  int connections = 2;  // progress requests the platform sees
  // libcurl itself may retry a request whose reused connection died before
  // the answer, so a reset can cost one note or two.
  size_t leastNotes = 1;
};

class BadLink : public HostileWatch, public testing::WithParamInterface<LinkCase> {};

// Each fault meets the first progress connection only; the second one sees
// the revision to its end.
TEST_P(BadLink, IsJoinedAgainAsADrop) {
  start({GetParam().fault});
  upload::Deployment dep = upload();
  base::StringWriter out;
  DeployRun r = run(out);
  auto st = followDeployment(r, "web", dep, true, false, "");
  ASSERT_TRUE(st.ok()) << st.error().message() << "\n" << out.str();
  const size_t notes = count(out.str(), kLost);
  EXPECT_GE(notes, GetParam().leastNotes) << out.str();
  EXPECT_LE(notes, static_cast<size_t>(GetParam().connections - 1)) << out.str();
  EXPECT_EQ(requestsTo("/progress"), GetParam().connections);
  EXPECT_FALSE(r.ctx.done()) << "the watch waited for its guard";
}

INSTANTIATE_TEST_SUITE_P(Faults, BadLink,
                         testing::Values(
                             // One frame (the status), then neither a byte nor a close: a half-open link.
                             LinkCase{"SilentAfterAStatus", "silent,route=*/progress,frames=1,times=1"},
                             // Silent before any status: the revision was uploaded all the same.
                             LinkCase{"SilentBeforeAnyStatus", "silent,route=*/progress,frames=0,times=1"},
                             // Accepted and never answered.
                             LinkCase{"NeverAnswered", "mute,route=*/progress,times=1"},
                             // Reset before it answered, twice: once more than libcurl retries on its own.
                             LinkCase{"ResetBeforeItAnswered", "close,route=*/progress,times=2", 3}),
                         [](const auto& info) { return info.param.name; });

// Silent every time: the drops count as quick ones and the watch gives up
// with the watch hint, as after any run of drops.
TEST_F(HostileWatch, ALinkThatStaysSilentGivesUpAfterTheQuickDrops) {
  start({"silent,route=*/progress,frames=1"}, 60s);
  upload::Deployment dep = upload();
  base::StringWriter out;
  DeployRun r = run(out);
  r.limits.maxQuickDrops = 2;
  r.limits.shortConnection = 10s;
  auto st = followDeployment(r, "web", dep, true, false, "");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("closed before the deploy finished"), std::string::npos)
      << st.error().message();
  EXPECT_NE(st.error().message().find("watch it at "), std::string::npos) << st.error().message();
  EXPECT_EQ(count(out.str(), kLost), 2u) << out.str();
  EXPECT_EQ(requestsTo("/progress"), 3);
}

// `zv logs` on a silent stream fails as a stream that broke off after its
// answer (a read failure, not a refused connection).
TEST_F(HostileWatch, ASilentLogStreamFails) {
  start({"silent,route=*/logs,frames=1"});
  upload::Deployment dep = upload();
  base::StringWriter out;
  DeployRun r = run(out);
  ASSERT_TRUE(followDeployment(r, "web", dep, false, false, "").ok()) << out.str();
  std::vector<std::string> lines;
  auto end = client_->FollowLogs(
      base::Context::Background(), "web", "web", [&lines](const std::string& l) { lines.push_back(l); }, "",
      3, 300ms);
  ASSERT_FALSE(end.ok()) << "the silent stream ended as: " << *end;
  EXPECT_NE(base::as<base::http::TimeoutError>(end.error()), nullptr) << end.error().message();
  EXPECT_EQ(base::as<base::http::TransportError>(end.error()), nullptr) << end.error().message();
  EXPECT_EQ(lines.size(), 1u);
}

// The reader of standard output went away: the platform is told that nobody
// watches, nothing is cancelled, and the error names the write failure and
// where to watch the deploy.
TEST_F(HostileWatch, AFailedWriteDetaches) {
  start({});
  upload::Deployment dep = upload();
  ClosingWriter out;
  out.close();
  DeployRun r = run(out);
  r.hooks.isInteractive = [] { return true; };
  auto st = followDeployment(r, "web", dep, true, false, "terminate");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(base::ExitCode(base::Context::Background(), st.error()), 1);
  EXPECT_EQ(
      st.error().message(),
      "write /dev/stdout: broken pipe\nThe deploy carries on without this terminal \u2014 watch it at " +
          dep.URL);
  EXPECT_EQ(requestsTo("/detach"), 1);
  EXPECT_EQ(requestsTo("/cancel"), 0);
}

struct LostWithSignal {
  const char* name;
  int signal;
  const char* fallback;
  int status;
  int detaches, cancels;
};

class OutputLostWithASignal : public HostileWatch, public testing::WithParamInterface<LostWithSignal> {};

// Ctrl-C ends `tee` and zv together: the signal keeps its rules, but no
// question can be seen, so Ctrl-C runs the configured answer; SIGTERM and
// SIGHUP cancel as ever.
TEST_P(OutputLostWithASignal, KeepsTheSignalsRulesWithoutAQuestion) {
  const LostWithSignal& c = GetParam();
  start({});
  upload::Deployment dep = upload();
  ClosingWriter out;
  out.close(c.signal);
  DeployRun r = run(out);
  r.hooks.isInteractive = [] { return true; };
  auto st = followDeployment(r, "web", dep, true, false, c.fallback);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(base::ExitCode(base::Context::Background(), st.error()), c.status) << st.error().message();
  EXPECT_EQ(out.attempted().find("Choose d or t"), std::string::npos) << out.attempted();
  EXPECT_EQ(requestsTo("/detach"), c.detaches);
  EXPECT_EQ(requestsTo("/cancel"), c.cancels);
}

INSTANTIATE_TEST_SUITE_P(Signals, OutputLostWithASignal,
                         testing::Values(LostWithSignal{"CtrlCDetach", SIGINT, "detach", 1, 1, 0},
                                         LostWithSignal{"CtrlCTerminate", SIGINT, "terminate", 130, 0, 1},
                                         LostWithSignal{"Sigterm", SIGTERM, "detach", 130, 0, 1},
                                         LostWithSignal{"Sighup", SIGHUP, "detach", 130, 0, 1}),
                         [](const auto& info) { return info.param.name; });

// ---- the sweep of stale staging ----

void age(const std::string& path, std::chrono::hours by) {
  const auto when = std::filesystem::file_time_type::clock::now() - by;
  std::filesystem::last_write_time(path, when);
}

TEST(SweepStaleStaging, RemovesOnlyThisUsersStagingOlderThanADay) {
  zvtest::TempDir tmp;
  const unsigned me = ::geteuid();
  // This user's, two days old: a layout directory with its blobs, and an archive.
  tmp.write("zv-oci-old1/blobs/sha256/aa", "blob");
  tmp.write("zv-oci-old1/index.json", "{}");
  age(tmp.join("zv-oci-old1"), 48h);
  age(tmp.write("zv-forward-old2.tar.gz", "x"), 48h);
  // This user's, an hour old: another run may still be using them.
  tmp.write("zv-oci-new1/index.json", "{}");
  age(tmp.join("zv-oci-new1"), 1h);
  age(tmp.write("zv-forward-new2.tar.gz", "x"), 1h);
  // Another user's, two days old.
  const std::string others = tmp.write("zv-forward-other.tar.gz", "x");
  ASSERT_EQ(::chown(others.c_str(), me + 4242, me + 4242), 0) << "the tests run as root";
  age(others, 48h);
  // Not zv's, or not what zv stages under that name.
  age(tmp.write("unrelated-old.tar.gz", "x"), 48h);
  age(tmp.write("zv-oci-notadir", "x"), 48h);
  std::filesystem::create_directory(tmp.join("zv-forward-adir.tar.gz"));
  age(tmp.join("zv-forward-adir.tar.gz"), 48h);

  EXPECT_EQ(sweepStaleStaging(tmp.path(), std::chrono::system_clock::now(), me), 2);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"unrelated-old.tar.gz", "zv-forward-adir.tar.gz",
                                            "zv-forward-new2.tar.gz", "zv-forward-other.tar.gz",
                                            "zv-oci-new1", "zv-oci-notadir"}));
}

TEST(SweepStaleStaging, AMissingDirectoryIsNothingToSweep) {
  EXPECT_EQ(sweepStaleStaging("/nonexistent/zv-sweep", std::chrono::system_clock::now(), ::geteuid()), 0);
}

}  // namespace
}  // namespace zv::deploy
