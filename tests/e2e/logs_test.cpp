// `zv logs` against the dev platform: the replayed tail and the lines after it
// on standard output, the header and the closing line on standard error, the
// refusals rewritten as advice, and real signals on pipes and on a
// pseudo-terminal.
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/e2e/platform_child.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

using zve2e::Platform;
using zve2e::runZv;
using zve2e::zvOptions;
using Lines = std::vector<std::string>;

constexpr const char* kClosed = "The connection to the platform closed.\n";

Lines splitLines(const std::string& s) {
  Lines out;
  size_t start = 0;
  for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(s.substr(start, nl - start));
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

std::string crlfToLf(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
  return out;
}

// Every line is one log line of the dev platform's web service, as it sent it.
void expectLogLines(const std::string& out) {
  static const std::regex kLine(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ web\[1\]: GET /[a-z/.]* 200 \d\.\dms)");
  for (const auto& l : splitLines(out)) EXPECT_TRUE(std::regex_match(l, kLine)) << testing::PrintToString(l);
  EXPECT_TRUE(out.empty() || out.back() == '\n');
}

size_t lineCount(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

// Waits until the child has written at least n lines to standard output.
bool waitForLines(zvtest::Child& child, size_t n, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (lineCount(child.out()) < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string header(const Platform& p, const std::string& app, const std::string& service,
                   const std::string& note = "") {
  return fmt::format("Following {}/{} on {}{}\n", app, service, p.url(), note);
}

// The log requests the platform received, with what they asked for.
Lines logRequests(const Platform& p) {
  Lines out;
  for (const auto& r : p.requests())
    if (r.target.find("/logs") != std::string::npos) {
      out.push_back(r.method + " " + r.target);
      EXPECT_EQ(r.accept, "application/x-ndjson") << r.target;
      EXPECT_EQ(r.tokenLabel, zve2e::kTokenLabel) << r.target;
    }
  return out;
}

class LogsSignal : public testing::TestWithParam<int> {};

// Piped: the tail of 200 lines and nothing else on standard output; a real
// signal ends the stream, the closing line follows on standard error.
TEST_P(LogsSignal, OnPipesTheDefaultTailThenTheClosingLine) {
  const int sig = GetParam();
  Platform p;
  ASSERT_FALSE(p.url().empty());
  zvtest::TempDir home;
  auto child = zvtest::Child::Start(ZV_BINARY, zvOptions(p, home, {"logs", "web", "--app", "web"}));
  ASSERT_TRUE(waitForLines(*child, 200)) << child->out() << child->err();
  child->signal(sig);
  auto r = child->wait();
  ASSERT_FALSE(r.timedOut);
  EXPECT_FALSE(r.signaled) << "killed by signal " << r.signal;
  EXPECT_EQ(r.status, sig == SIGTERM ? 143 : 0) << r.err;
  EXPECT_GE(lineCount(r.out), 200u);
  expectLogLines(r.out);
  EXPECT_EQ(r.err, header(p, "web", "web") + kClosed);
  EXPECT_EQ(logRequests(p), Lines{"GET /cli/applications/web/services/web/logs?tail=200"});
}

// On a terminal: Ctrl-C typed at it ends with status 0, SIGTERM with 143.
TEST_P(LogsSignal, OnATerminal) {
  const int sig = GetParam();
  Platform p;
  zvtest::TempDir home;
  auto pty =
      zvtest::PtyChild::Start(ZV_BINARY, zvOptions(p, home, {"logs", "web", "--app", "web", "--tail", "3"}));
  ASSERT_TRUE(pty->waitForOutput("GET /api/items", 20s)) << pty->output();
  if (sig == SIGINT)
    pty->send("\x03");
  else
    pty->signal(sig);
  auto r = pty->wait();
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, sig == SIGTERM ? 143 : 0) << r.out;
  const std::string out = crlfToLf(r.out);
  const std::string head = header(p, "web", "web");
  ASSERT_EQ(out.rfind(head, 0), 0u) << out;
  const size_t closed = out.rfind(kClosed);
  ASSERT_NE(closed, std::string::npos) << out;
  EXPECT_EQ(closed + std::string(kClosed).size(), out.size()) << "the closing line comes last: " << out;
  // Between them only log lines (and the ^C the terminal echoes).
  std::string between = out.substr(head.size(), closed - head.size());
  if (sig == SIGINT) between = std::regex_replace(between, std::regex(R"(\^C)"), "");
  EXPECT_GE(lineCount(between), 3u);
  expectLogLines(between);
  EXPECT_EQ(logRequests(p), Lines{"GET /cli/applications/web/services/web/logs?tail=3"});
}

INSTANTIATE_TEST_SUITE_P(Signals, LogsSignal, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& i) {
                           return std::string(i.param == SIGINT ? "Sigint" : "Sigterm");
                         });

TEST(LogsTail, ZeroStartsFromNowAndIsSent) {
  Platform p;
  zvtest::TempDir home;
  auto child =
      zvtest::Child::Start(ZV_BINARY, zvOptions(p, home, {"logs", "web", "--app", "web", "--tail", "0"}));
  ASSERT_TRUE(waitForLines(*child, 1)) << child->err();
  child->signal(SIGINT);
  auto r = child->wait();
  EXPECT_EQ(r.status, 0) << r.err;
  // Lines come one a step (1.5 s) after a tail of none, never 200 at once.
  EXPECT_LT(lineCount(r.out), 10u) << r.out;
  expectLogLines(r.out);
  EXPECT_EQ(r.err, header(p, "web", "web") + kClosed);
  EXPECT_EQ(logRequests(p), Lines{"GET /cli/applications/web/services/web/logs?tail=0"});
}

// A stream that ends cleanly without a closing frame says the connection closed.
TEST(LogsStream, AStreamThatEndsWithoutAReasonSaysTheConnectionClosed) {
  Platform p("", {"hangup,route=*/logs,frames=3"});
  auto r = runZv(p, {"logs", "web", "--app", "web", "--tail", "5"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lineCount(r.out), 3u) << r.out;
  expectLogLines(r.out);
  EXPECT_EQ(r.err, header(p, "web", "web") + kClosed);
}

// A stream cut off mid-way is a failure a script can tell from an end.
TEST(LogsStream, ACutStreamFailsNamingTheEndpoint) {
  Platform p("", {"drop,route=*/logs,frames=3"});
  auto r = runZv(p, {"logs", "web", "--app", "web", "--tail", "5"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(lineCount(r.out), 3u) << r.out;
  expectLogLines(r.out);
  EXPECT_EQ(r.err, header(p, "web", "web") + "zv: the log stream from " + p.url() + " broke off: unexpected EOF\n");
}

// The platform's closing frame: its reason, unchanged, is the last line.
TEST(LogsStream, TheClosingFramesReasonIsTheLastLine) {
  Platform p;
  zvtest::TempDir home;
  auto child =
      zvtest::Child::Start(ZV_BINARY, zvOptions(p, home, {"logs", "web", "--app", "web", "--tail", "2"}));
  ASSERT_TRUE(waitForLines(*child, 2)) << child->err();
  auto stop = runZv(p, {"stop", "main", "--app", "web"});
  ASSERT_EQ(stop.status, 0) << stop.err;
  auto r = child->wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GE(lineCount(r.out), 2u);
  expectLogLines(r.out);
  EXPECT_EQ(r.err, header(p, "web", "web") + "The web service stopped.\n");
}

struct SourceCase {
  const char* name;
  std::string projectFile;  // .zv.yml in the working directory, "" for none
  std::string subdir;       // the working directory under home, "" for home itself
  std::vector<std::string> args;
  std::string app;
  std::string note;
};

class LogsHeaderSource : public testing::TestWithParam<SourceCase> {};

TEST_P(LogsHeaderSource, Annotates) {
  const SourceCase& c = GetParam();
  Platform p("", {"hangup,route=*/logs,frames=1"});
  zvtest::TempDir home;
  std::string cwd = c.subdir.empty() ? home.path() : home.mkdir(c.subdir);
  if (!c.projectFile.empty()) home.write((c.subdir.empty() ? "" : c.subdir + "/") + ".zv.yml", c.projectFile);
  std::vector<std::string> args = {"logs", "web"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  auto r = zvtest::RunProgram(ZV_BINARY, zvOptions(p, home, args).withCwd(cwd));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lineCount(r.out), 1u) << r.out;
  EXPECT_EQ(r.err, header(p, c.app, "web", c.note) + kClosed);
  EXPECT_EQ(logRequests(p), Lines{fmt::format("GET /cli/applications/{}/services/web/logs?tail=200", c.app)});
}

INSTANTIATE_TEST_SUITE_P(
    Sources, LogsHeaderSource,
    ::testing::Values(SourceCase{"Flag", "app: blog\n", "", {"--app", "web"}, "web", ""},
                      SourceCase{"ProjectFile", "app: blog\n", "", {}, "blog", "  (from .zv.yml)"},
                      SourceCase{"Directory", "", "web", {}, "web", "  (from directory)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogsOrg, AnAmbiguousApplicationNamesTheOrganizations) {
  Platform p("", {"hangup,route=*/logs,frames=1"});
  auto r = runZv(p, {"logs", "web", "--app", "api"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, header(p, "api", "web") +
                       "zv: application \"api\" exists in several organizations; name one with org\n"
                       "Pass --org with one of: [ada acme]\n");

  r = runZv(p, {"logs", "web", "--app", "api", "--org", "ada", "--tail", "4"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lineCount(r.out), 1u);
  EXPECT_EQ(r.err, header(p, "api", "web") + kClosed);

  zvtest::TempDir home;
  home.write(".zv.yml", "org: ada\napp: api\n");
  r = zvtest::RunProgram(ZV_BINARY, zvOptions(p, home, {"logs", "web"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, header(p, "api", "web", "  (from .zv.yml)") + kClosed);
  EXPECT_EQ(logRequests(p), (Lines{"GET /cli/applications/api/services/web/logs?tail=200",
                                   "GET /cli/applications/api/services/web/logs?org=ada&tail=4",
                                   "GET /cli/applications/api/services/web/logs?org=ada&tail=200"}));
}

struct RefusalCase {
  const char* name;
  std::vector<std::string> faults;
  std::vector<std::string> args;
  std::string error;  // after "zv: "; {url} stands for the endpoint
};

class LogsRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(LogsRefusal, IsRewritten) {
  const RefusalCase& c = GetParam();
  Platform p("", c.faults);
  std::vector<std::string> args = {"logs"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  auto r = runZv(p, args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  std::string error = c.error;
  if (auto at = error.find("{url}"); at != std::string::npos) error.replace(at, 5, p.url());
  EXPECT_EQ(r.err, header(p, "web", args[1]) + "zv: " + error + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, LogsRefusal,
    ::testing::Values(RefusalCase{"OldPlatform",
                                  {"old,route=*/logs"},
                                  {"web", "--app", "web"},
                                  "{url} cannot stream logs \u2014 `zv logs` needs a newer platform"},
                      RefusalCase{"PlatformWithoutCli",
                                  {"old,route=/cli*"},
                                  {"web", "--app", "web"},
                                  "{url} cannot stream logs \u2014 `zv logs` needs a newer platform"},
                      RefusalCase{"UnknownServiceIsExplained",
                                  {},
                                  {"db", "--app", "web"},
                                  "service \"db\" is not running in application \"web\""},
                      RefusalCase{"BusyWithRetryAfter",
                                  {"unavailable,route=*/logs,retryAfter=90"},
                                  {"web", "--app", "web"},
                                  "the platform is busy right now Try again in 1m30s"},
                      RefusalCase{"BusyWithoutRetryAfter",
                                  {"unavailable,route=*/logs,retryAfter=0"},
                                  {"web", "--app", "web"},
                                  "the platform is busy right now"},
                      RefusalCase{"NegativeTailIsSentAndRefused",
                                  {},
                                  {"web", "--app", "web", "--tail=-1"},
                                  "tail must be a whole number"},
                      // No answer at all is a transport failure, explained, not a closed stream.
                      RefusalCase{"ClosedBeforeAnswering",
                                  {"close,route=*/logs"},
                                  {"web", "--app", "web"},
                                  "{url} closed the connection before it answered \u2014 try again"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogsRefusal, ATransportFailureIsExplained) {
  zvtest::TempDir home;
  Platform p;
  // The discard port, where nothing listens.
  const std::string dead = "http://127.0.0.1:9";
  auto r = zvtest::RunProgram(
      ZV_BINARY, zvOptions(p, home, {"logs", "web", "--app", "web"}).withEnv("ZV_ENDPOINT", dead));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Following web/web on " + dead + "\nzv: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("nothing is listening at " + dead), std::string::npos) << r.err;
}

TEST(LogsLocal, RefusalsBeforeAnyRequest) {
  Platform p;
  zvtest::TempDir home;
  home.write(".zv.yml", "app: web\n");
  auto r = zvtest::RunProgram(ZV_BINARY, zvOptions(p, home, {"logs", "web", "--app", ""}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      r.err,
      "zv: no application: pass --app <slug>, set `app:` in .zv.yml, or run inside a named directory\n");

  auto noToken = zvOptions(p, home, {"logs", "web"});
  noToken.env.erase("ZV_TOKEN");
  r = zvtest::RunProgram(ZV_BINARY, noToken.withoutEnv("ZV_TOKEN"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "zv: no API token: run `zv login`, pass --token, set $ZV_TOKEN, or put `token:` in .zv.yml\n");

  for (const auto& args : std::vector<Lines>{{"logs"}, {"logs", "web", "api"}}) {
    r = zvtest::RunProgram(ZV_BINARY, zvOptions(p, home, args));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("zv: ", 0), 0u) << r.err;
  }
  EXPECT_EQ(p.requestLines(), Lines{});
}

}  // namespace
