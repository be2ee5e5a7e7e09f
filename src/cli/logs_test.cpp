#include "cli/logs.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/http_errors.h"
#include "base/io.h"
#include "cli/main.h"
#include "tests/support/process.h"
#include "zvclient/client/client.h"

namespace zv::cli {
namespace {

using namespace std::chrono_literals;
using zvclient::client::APIError;
using zvclient::client::apiError;
using zvclient::client::APIErrorFrom;

struct HeaderCase {
  const char* name;
  std::string app, service, endpoint, source;
  std::string line;
};

class LogsHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(LogsHeader, Line) {
  const HeaderCase& c = GetParam();
  EXPECT_EQ(logsHeader(c.app, c.service, c.endpoint, c.source), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, LogsHeader,
    ::testing::Values(HeaderCase{"Flag", "web", "api", "https://api.zarvo.com", "flag",
                                 "Following web/api on https://api.zarvo.com\n"},
                      HeaderCase{"ProjectFile", "web", "api", "https://api.zarvo.com", "project file",
                                 "Following web/api on https://api.zarvo.com  (from .zv.yml)\n"},
                      HeaderCase{"Directory", "shop", "db", "http://127.0.0.1:8080/", "directory",
                                 "Following shop/db on http://127.0.0.1:8080/  (from directory)\n"},
                      HeaderCase{"NoSource", "web", "api", "https://api.zarvo.com", "",
                                 "Following web/api on https://api.zarvo.com\n"},
                      HeaderCase{"EndpointPasswordRedacted", "web", "api", "https://ada:hunter2@api.example",
                                 "flag", "Following web/api on https://ada:xxxxx@api.example\n"},
                      HeaderCase{"ControlCharactersShown", "w\x1b[2Jeb", "a\rpi", "https://api.example",
                                 "flag", "Following w\\x1b[2Jeb/a\\rpi on https://api.example\n"}),
    [](const auto& info) { return std::string(info.param.name); });

base::Error answer(int status, std::string_view body, std::chrono::nanoseconds retryAfter = 0s) {
  APIError e = APIErrorFrom(status, body);
  e.RetryAfter = retryAfter;
  return apiError(e);
}

struct FailureCase {
  const char* name;
  base::Error err;
  std::string message;
  bool unchanged;  // the very error that came in
};

class ExplainLogFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ExplainLogFailure, Rewrites) {
  const FailureCase& c = GetParam();
  base::Error got = explainLogFailure(c.err, "https://api.example.com");
  EXPECT_EQ(got.message(), c.message);
  if (c.unchanged) {
    EXPECT_EQ(got, c.err);
  } else {
    EXPECT_EQ(base::as<APIError>(got), nullptr) << "a plain error carrying only its text";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ExplainLogFailure,
    ::testing::Values(
        FailureCase{"Unexplained404", answer(404, "404 page not found\n"),
                    "https://api.example.com cannot stream logs \u2014 `zv logs` needs a newer platform",
                    false},
        FailureCase{"Unexplained404WithDetail", base::wrap("logs", answer(404, R"({"detail":"no route"})")),
                    "https://api.example.com cannot stream logs \u2014 `zv logs` needs a newer platform",
                    false},
        FailureCase{"Explained404", answer(404, R"({"error":"service \"db\" is not running"})"),
                    "service \"db\" is not running", true},
        FailureCase{
            "ConflictWithOrganizations",
            answer(409, R"({"error":"application \"api\" is ambiguous","organizations":["ada","acme"]})"),
            "application \"api\" is ambiguous\nPass --org with one of: [ada acme]", false},
        FailureCase{"ConflictWithoutOrganizations", answer(409, R"({"error":"the service is restarting"})"),
                    "the service is restarting", false},
        FailureCase{"BusyRetryAfter90", answer(503, R"({"error":"the platform is busy"})", 90s),
                    "the platform is busy Try again in 1m30s", false},
        FailureCase{"BusyRetryAfter45", answer(503, R"({"error":"busy"})", 45s), "busy Try again in 45s",
                    false},
        FailureCase{"BusyRetryAfter120", answer(503, R"({"error":"busy"})", 120s), "busy Try again in 2m0s",
                    false},
        FailureCase{"BusyRetryAfterAnHour", answer(503, R"({"error":"busy"})", 3600s),
                    "busy Try again in 1h0m0s", false},
        FailureCase{"BusyWithoutRetryAfter", answer(503, R"({"error":"the platform is busy"})"),
                    "the platform is busy", false},
        FailureCase{"BusyRetryAfterNegative", answer(503, R"({"error":"busy"})", -5s), "busy", false},
        FailureCase{"BusyUnderASecond", answer(503, R"({"error":"busy"})", 500ms), "busy", false},
        FailureCase{"BusyWithoutAMessage", answer(503, ""), "Service Unavailable (HTTP 503)", false},
        FailureCase{"OtherStatus", answer(500, R"({"error":"database down"})"), "database down", true},
        FailureCase{"Forbidden", answer(403, R"({"error":"not yours"})"), "not yours", true},
        FailureCase{"NotAnAnswer", base::newError("connection refused"), "connection refused", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExplainLogFailureEscapes, ThePlatformsWords) {
  base::Error got = explainLogFailure(
      answer(409, R"({"error":"ambiguous\u001b[2J","organizations":["a\u0007","b"]})"), "https://h.example");
  EXPECT_EQ(got.message(), "ambiguous\\x1b[2J\nPass --org with one of: [a\\a b]");
  got = explainLogFailure(answer(503, R"({"error":"busy\r\n"})", 30s), "https://h.example");
  EXPECT_EQ(got.message(), "busy Try again in 30s");
}

TEST(ExplainLogFailureNull, StaysNull) {
  EXPECT_FALSE(explainLogFailure(base::Error(), "https://h.example"));
}

TEST(LogStreamFailure, ACutStreamIsAnErrorNamingTheEndpoint) {
  namespace http = base::http;
  const std::string kEndpoint = "https://h.example";
  struct Case {
    const char* name;
    base::Error err;
    std::string want;
  } cases[] = {
      {"unexpected EOF", http::ErrUnexpectedEOF,
       "the log stream from https://h.example broke off: unexpected EOF"},
      {"EOF", http::ErrEOF, "the log stream from https://h.example broke off: EOF"},
      {"reset", http::ErrConnectionReset,
       "the log stream from https://h.example broke off: connection reset by peer"},
      {"bad chunk", base::newError("Malformed encoding found in chunked-encoding"),
       "the log stream from https://h.example broke off: Malformed encoding found in chunked-encoding"},
      // Failures before the answer keep the entry's explanation of the transport.
      {"before the answer",
       base::makeError<http::TransportError>("Get", "http://h.example/x", http::ErrConnectionReset),
       "Get \"http://h.example/x\": connection reset by peer"},
      {"an answer", answer(503, R"({"error":"busy"})"), "busy"},
  };
  for (const auto& c : cases) {
    base::Error got = logStreamFailure(c.err, kEndpoint);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got.message(), c.want) << c.name;
    EXPECT_TRUE(base::is(got, c.err) || base::as<zvclient::client::APIError>(c.err)) << c.name;
  }
}

// The refusals that come before any request, through the entry.
class LogsEntry : public testing::Test {
 protected:
  int run(std::vector<std::string> args) {
    out_.clear();
    err_.clear();
    return cli::Run(args, {&in_, &out_, &err_});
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

TEST_F(LogsEntry, TheApplicationIsCheckedBeforeTheToken) {
  EXPECT_EQ(run({"logs", "web", "--app", ""}), 1);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(
      err_.str(),
      "zv: no application: pass --app <slug>, set `app:` in .zv.yml, or run inside a named directory\n");
}

TEST_F(LogsEntry, AnEmptyAppFlagCountsAsGiven) {
  dir_.write("work/.zv.yml", "app: web\n");
  EXPECT_EQ(run({"logs", "web", "--app="}), 1);
  EXPECT_EQ(
      err_.str(),
      "zv: no application: pass --app <slug>, set `app:` in .zv.yml, or run inside a named directory\n");
}

TEST_F(LogsEntry, NoTokenFailsBeforeTheHeader) {
  EXPECT_EQ(run({"logs", "web", "--app", "shop"}), 1);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(),
            "zv: no API token: run `zv login`, pass --token, set $ZV_TOKEN, or put `token:` in .zv.yml\n");
}

TEST_F(LogsEntry, ExactlyOneService) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"logs"}, {"logs", "a", "b"}}) {
    EXPECT_EQ(run(args), 1);
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str().rfind("zv: ", 0), 0u) << err_.str();
    EXPECT_EQ(err_.str().find("no application"), std::string::npos) << "refused before the command ran";
  }
}

// A sink that takes n writes, then fails each one, as a closed pipe does.
class ClosingWriter final : public base::Writer {
 public:
  explicit ClosingWriter(int n) : left_(n) {}
  base::Status write(std::string_view data) override {
    if (left_-- <= 0) return base::newError("write: broken pipe");
    text += data;
    return {};
  }
  std::string text;

 private:
  int left_;
};

// A reader that went away ends the stream instead of following it on.
TEST_F(LogsEntry, AFailedWriteOfALogLineEndsTheStream) {
  httplib::Server srv;
  std::atomic<int> sent{0};
  srv.Get(R"(/cli/applications/web/services/api/logs)",
          [&](const httplib::Request& req, httplib::Response& res) {
            EXPECT_EQ(req.get_param_value("tail"), "200");
            res.set_chunked_content_provider("application/x-ndjson", [&](size_t, httplib::DataSink& sink) {
              std::string line = R"({"line":"hello )" + std::to_string(sent++) + "\"}\n";
              std::this_thread::sleep_for(2ms);
              return sink.write(line.data(), line.size());
            });
          });
  const int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  for (int i = 0; i < 400 && !srv.is_running(); ++i) std::this_thread::sleep_for(5ms);
  zvtest::ScopedEnv endpoint("ZV_ENDPOINT", "http://127.0.0.1:" + std::to_string(port));
  zvtest::ScopedEnv token("ZV_TOKEN", "zvt_test");

  ClosingWriter out(2);
  const int code = cli::Run({"logs", "api", "--app", "web"}, {&in_, &out, &err_});
  srv.stop();
  t.join();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out.text, "hello 0\nhello 1\n");
  EXPECT_EQ(err_.str(),
            "Following web/api on http://127.0.0.1:" + std::to_string(port) + "\nzv: write: broken pipe\n");
}

// Hostile log text: escaped on a terminal (tabs kept), byte for byte elsewhere;
// lines of invalid text are shown mended, never dropped.
TEST_F(LogsEntry, LogTextIsEscapedOnlyOnATerminal) {
  httplib::Server srv;
  srv.Get(R"(/cli/applications/web/services/api/logs)", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(R"({"line":"a\tb\u001b]0;title\u0007\u001b[2J\u001b[?1049h"})") + "\n" +
                        R"({"line":"\u001b]52;c;Zm9v\u0007 \u001bP+q544e\u001b\\"})" + "\n" +
                        "{\"line\":\"bidi \xe2\x80\xae"
                        "cba\"}\n" +
                        "{\"line\":\"bad \xff\"}\n" + R"({"line":"lone \ud800"})" + "\n" +
                        R"({"end":"The api service stopped."})" + "\n",
                    "application/x-ndjson");
    res.set_header("Connection", "close");
  });
  const int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  for (int i = 0; i < 400 && !srv.is_running(); ++i) std::this_thread::sleep_for(5ms);
  zvtest::ScopedEnv endpoint("ZV_ENDPOINT", "http://127.0.0.1:" + std::to_string(port));
  zvtest::ScopedEnv token("ZV_TOKEN", "zvt_test");

  struct Case {
    bool terminal;
    std::string want;
  } cases[] = {
      {true,
       "a\tb\\x1b]0;title\\a\\x1b[2J\\x1b[?1049h\n"
       "\\x1b]52;c;Zm9v\\a \\x1bP+q544e\\x1b\\\n"
       "bidi \\u202e"
       "cba\n"
       "bad \\xff\n"
       "lone \xef\xbf\xbd\n"},
      {false,
       "a\tb\x1b]0;title\a\x1b[2J\x1b[?1049h\n"
       "\x1b]52;c;Zm9v\a \x1bP+q544e\x1b\\\n"
       "bidi \xe2\x80\xae"
       "cba\n"
       "bad \\xff\n"
       "lone \xef\xbf\xbd\n"},
  };
  for (const auto& c : cases) {
    base::StringWriter out(c.terminal), err;
    EXPECT_EQ(cli::Run({"logs", "api", "--app", "web"}, {&in_, &out, &err}), 0) << err.str();
    EXPECT_EQ(out.str(), c.want) << "terminal " << c.terminal;
  }
  srv.stop();
  t.join();
}

TEST_F(LogsEntry, HelpNamesTheFlags) {
  EXPECT_EQ(run({"logs", "--help"}), 0);
  const std::string& help = out_.str();
  EXPECT_NE(help.find("zv logs <service> [flags]"), std::string::npos) << help;
  EXPECT_NE(help.find("application slug (default: app: in .zv.yml, else the directory name)"),
            std::string::npos);
  EXPECT_NE(help.find("lines of history to replay before following; 0 starts from now (default 200)"),
            std::string::npos)
      << help;
  EXPECT_NE(help.find("Ctrl-C"), std::string::npos);
  EXPECT_NE(help.find("`zv logs web > out`"), std::string::npos);
}

}  // namespace
}  // namespace zv::cli
