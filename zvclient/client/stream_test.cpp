#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "zvclient/client/client.h"
#include "zvclient/client/internal.h"
#include "zvclient/client/json_internal.h"
#include "zvclient/client/test_server.h"

namespace zvclient::client {
namespace {

using base::Context;
using namespace std::chrono_literals;
using testing::Answer;
using testing::FakePlatform;

Answer streamOf(std::string body) {
  Answer a;
  a.stream = [body](httplib::DataSink& sink) { sink.write(body.data(), body.size()); };
  return a;
}

const char* kProgress = "GET /cli/applications/web/deployments/r1/progress";

TEST(FollowDeploymentTest, DeliversFramesAndReturnsEnd) {
  FakePlatform p;
  p.on(
      kProgress,
      streamOf("{\"status\":\"building\"}\n"
               "\n   \t\n"
               "{\"ping\":true}\n"
               "not json\n"
               "[1,2]\n"
               "{\"status\":5}\n"
               "{\"service\":\"api\"}\n"
               "{\"service\":\"api\",\"line\":\"Step 1/3\"}\r\n"
               "{\"endpoints\":[]}\n"
               "{\"failure\":{\"reference\":\"F9\"}}\n"
               "  {\"endpoints\":[{\"service\":\"api\",\"protocol\":\"tcp\",\"port\":443,\"targetPort\":8080,"
               "\"assigned\":true,\"edgeRouted\":true,\"url\":\"https://x\"}]}  \n"
               "{\"status\":\"running\",\"end\":\"Your app is live.\"}\n"
               "{\"status\":\"after-end\"}\n"));
  std::vector<ProgressFrame> got;
  auto end = p.client().FollowDeployment(Context(), "web", "r1",
                                         [&](const ProgressFrame& f) { got.push_back(f); }, {});
  ASSERT_TRUE(end.ok()) << end.error().message();
  EXPECT_EQ(*end, "Your app is live.");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Status, DeploymentStatus("building"));
  EXPECT_EQ(got[1].Line, "Step 1/3");
  EXPECT_EQ(got[1].Service, "api");
  EXPECT_EQ(got[2].Failure->Reference, "F9");
  ASSERT_EQ(got[3].Endpoints.size(), 1u);
  EXPECT_EQ(got[3].Endpoints[0].Port, 443);
  EXPECT_FALSE(got[3].Endpoints[0].Host);
  EXPECT_TRUE(got[3].Endpoints[0].EdgeRouted);
  auto r = p.last();
  EXPECT_EQ(r.target, "/cli/applications/web/deployments/r1/progress");
  EXPECT_EQ(r.header("Accept"), "application/x-ndjson");
  EXPECT_EQ(r.header("Authorization"), "Bearer tok-secret-123");
}

TEST(FollowDeploymentTest, BodyEndingWithoutEndFrameIsEmptyEnd) {
  FakePlatform p;
  p.on(kProgress, streamOf("{\"status\":\"building\"}\n{\"line\":\"last, no newline\"}"));
  std::vector<ProgressFrame> got;
  auto end = p.client().FollowDeployment(Context(), "web", "r1",
                                         [&](const ProgressFrame& f) { got.push_back(f); }, {});
  ASSERT_TRUE(end.ok()) << end.error().message();
  EXPECT_EQ(*end, "");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Line, "last, no newline");
}

TEST(FollowDeploymentTest, Queries) {
  struct Case {
    ProgressOptions opts;
    std::string target;
  };
  for (const Case& c : std::vector<Case>{
           {{}, "/cli/applications/my%20app/deployments/r%2F1/progress"},
           {{"acme", "", true}, "/cli/applications/my%20app/deployments/r%2F1/progress?org=acme"},
           {{"", "terminate", false},
            "/cli/applications/my%20app/deployments/r%2F1/progress?onInterrupt=terminate&terminal=0"},
           {{"a b", "detach", true},
            "/cli/applications/my%20app/deployments/r%2F1/progress?onInterrupt=detach&org=a+b&terminal=1"},
       }) {
    FakePlatform p;
    p.on("GET " + c.target, streamOf("{\"end\":\"done\"}\n"));
    auto end = p.client().FollowDeployment(
        Context(), "my app", "r/1", [](const ProgressFrame&) {}, c.opts);
    ASSERT_TRUE(end.ok()) << end.error().message();
    EXPECT_EQ(*end, "done");
    EXPECT_EQ(p.last().target, c.target);
  }
}

TEST(FollowDeploymentTest, FailedAnswerIsAPIErrorWithRetryAfter) {
  FakePlatform p;
  Answer a;
  a.status = 503;
  a.body = R"({"error":"stream unavailable","organizations":["x"],"id":"ignored","billingUrl":"ignored"})";
  a.headers = {{"Retry-After", "30"}};
  p.on(kProgress, a);
  auto end = p.client().FollowDeployment(Context(), "web", "r1", [](const ProgressFrame&) {}, {});
  ASSERT_FALSE(end.ok());
  auto* e = base::as<APIError>(end.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 503);
  EXPECT_EQ(e->RetryAfter, std::chrono::seconds(30));
  EXPECT_EQ(e->Message, "stream unavailable");
  EXPECT_TRUE(e->Explained);
  EXPECT_EQ(e->Organizations, (std::vector<std::string>{"x"}));
  EXPECT_FALSE(e->Conflicting);
  EXPECT_EQ(e->BillingURL, "");
}

TEST(FollowDeploymentTest, NotFoundWithoutError) {
  FakePlatform p;
  p.on(kProgress, 404, "404 page not found");
  auto end = p.client().FollowDeployment(Context(), "web", "r1", [](const ProgressFrame&) {}, {});
  auto* e = base::as<APIError>(end.error());
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->Explained);
  EXPECT_EQ(e->Message, "404 page not found");
  EXPECT_EQ(e->RetryAfter.count(), 0);
}

TEST(FollowDeploymentTest, LineOverOneMiBIsReadFailure) {
  FakePlatform p;
  p.on(kProgress,
       streamOf("{\"line\":\"ok\"}\n{\"line\":\"" + std::string(1 << 20, 'a') + "\"}\n{\"end\":\"x\"}\n"));
  int n = 0;
  auto end = p.client().FollowDeployment(Context(), "web", "r1", [&](const ProgressFrame&) { ++n; }, {});
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(n, 1);
  EXPECT_EQ(end.error().message(), "stream line longer than 1048576 bytes");
}

struct LineLengthCase {
  const char* name;
  size_t length;       // of the frame's line, its line ending left out
  std::string ending;  // "\n", "\r\n", or "" for a last line without one
  bool delivered;
};

class LineLengthTest : public ::testing::TestWithParam<LineLengthCase> {};

// 1 MiB is the longest line: 1 MiB - 1 and 1 MiB are read, 1 MiB + 1 fails.
TEST_P(LineLengthTest, OneMiBIsTheLongestLine) {
  const LineLengthCase& c = GetParam();
  const std::string open = "{\"line\":\"", close = "\"}";
  std::string text(c.length - open.size() - close.size(), 'a');
  FakePlatform p;
  std::string body = "{\"line\":\"ok\"}\n" + open + text + close + c.ending;
  if (!c.ending.empty()) body += "{\"end\":\"x\"}\n";
  p.on(kProgress, streamOf(body));
  std::vector<std::string> got;
  auto end = p.client().FollowDeployment(Context(), "web", "r1",
                                         [&](const ProgressFrame& f) { got.push_back(f.Line); }, {});
  if (!c.delivered) {
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().message(), "stream line longer than 1048576 bytes");
    EXPECT_EQ(got, std::vector<std::string>{"ok"});
    return;
  }
  ASSERT_TRUE(end.ok()) << end.error().message();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], text);
}

constexpr size_t kMiB = 1 << 20;
INSTANTIATE_TEST_SUITE_P(Lengths, LineLengthTest,
                         ::testing::Values(LineLengthCase{"MiBLess1", kMiB - 1, "\n", true},
                                           LineLengthCase{"MiB", kMiB, "\n", true},
                                           LineLengthCase{"MiBMore1", kMiB + 1, "\n", false},
                                           LineLengthCase{"MiBWithCR", kMiB, "\r\n", true},
                                           LineLengthCase{"MiBMore1WithCR", kMiB + 1, "\r\n", false},
                                           LineLengthCase{"MiBLast", kMiB, "", true},
                                           LineLengthCase{"MiBMore1Last", kMiB + 1, "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FollowDeploymentTest, LongLineUnderLimitIsDelivered) {
  FakePlatform p;
  std::string text(900 * 1024, 'b');
  p.on(kProgress, streamOf("{\"line\":\"" + text + "\"}\n{\"end\":\"x\"}\n"));
  std::string got;
  auto end =
      p.client().FollowDeployment(Context(), "web", "r1", [&](const ProgressFrame& f) { got = f.Line; }, {});
  ASSERT_TRUE(end.ok()) << end.error().message();
  EXPECT_EQ(got, text);
}

TEST(FollowDeploymentTest, TransportFailureUnlessCancelled) {
  FakePlatform* gone = new FakePlatform();
  std::string url = gone->url();
  delete gone;
  auto c = Client::New(url, "tok");
  auto end = c.FollowDeployment(Context(), "web", "r1", [](const ProgressFrame&) {}, {});
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(base::is(end.error(), base::http::ErrConnectionRefused));
  auto [ctx, cancel] = Context::WithCancel(Context());
  cancel();
  end = c.FollowDeployment(ctx, "web", "r1", [](const ProgressFrame&) {}, {});
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, "");
}

TEST(FollowDeploymentTest, CancelWhileOpenEndsAtOnceWithoutError) {
  FakePlatform p;
  std::atomic<bool> release{false};
  Answer a;
  a.stream = [&](httplib::DataSink& sink) {
    std::string f = "{\"status\":\"building\"}\n";
    sink.write(f.data(), f.size());
    while (!release) std::this_thread::sleep_for(5ms);
  };
  p.on(kProgress, a);
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::atomic<int> frames{0};
  std::thread canceller;
  auto end = p.client().FollowDeployment(ctx, "web", "r1",
                                         [&, c = cancel](const ProgressFrame&) {
                                           ++frames;
                                           canceller = std::thread([c] {
                                             std::this_thread::sleep_for(50ms);
                                             c();
                                           });
                                         },
                                         {});
  release = true;
  canceller.join();
  ASSERT_TRUE(end.ok()) << end.error().message();
  EXPECT_EQ(*end, "");
  EXPECT_EQ(frames, 1);
}

const char* kLogs = "GET /cli/applications/web/services/api/logs";

TEST(FollowLogsTest, DeliversLinesAndReturnsEnd) {
  FakePlatform p;
  p.on(kLogs,
       streamOf("{\"line\":\"hello\"}\n{\"ping\":true,\"line\":\"no\"}\n{\"line\":\"\"}\n{}\n"
                "garbage\n{\"line\":\"world\"}\n{\"end\":\"service stopped\",\"line\":\"not delivered\"}\n"));
  std::vector<std::string> lines;
  auto end = p.client().FollowLogs(
      Context(), "web", "api", [&](const std::string& l) { lines.push_back(l); }, "", 0);
  ASSERT_TRUE(end.ok()) << end.error().message();
  EXPECT_EQ(*end, "service stopped");
  EXPECT_EQ(lines, (std::vector<std::string>{"hello", "world"}));
  auto r = p.last();
  EXPECT_EQ(r.target, "/cli/applications/web/services/api/logs?tail=0");
  EXPECT_EQ(r.header("Accept"), "application/x-ndjson");
}

TEST(FollowLogsTest, QueryOrgThenTail) {
  FakePlatform p;
  p.on(kLogs, streamOf(""));
  auto end = p.client().FollowLogs(
      Context(), "web", "api", [](const std::string&) {}, "my org", 100);
  ASSERT_TRUE(end.ok()) << end.error().message();
  EXPECT_EQ(*end, "");
  EXPECT_EQ(p.last().target, "/cli/applications/web/services/api/logs?org=my+org&tail=100");
}

TEST(FollowLogsTest, RetryAfter) {
  FakePlatform p;
  Answer a;
  a.status = 503;
  a.headers = {{"Retry-After", " 7 "}};
  p.on(kLogs, a);
  auto end = p.client().FollowLogs(
      Context(), "web", "api", [](const std::string&) {}, "", 10);
  auto* e = base::as<APIError>(end.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->RetryAfter, std::chrono::seconds(7));
  EXPECT_EQ(e->Error(), "Service Unavailable (HTTP 503)");
}

TEST(FrameLineTest, Rules) {
  ProgressFrame f;
  EXPECT_EQ(detail::progressLine("", f), detail::FrameAction::Skip);
  EXPECT_EQ(detail::progressLine("{\"end\":\"\",\"status\":\"x\"}", f), detail::FrameAction::Deliver);
  EXPECT_EQ(detail::progressLine("{\"end\":\"bye\",\"status\":\"x\"}", f), detail::FrameAction::End);
  EXPECT_EQ(detail::progressLine("{\"ping\":true,\"status\":\"x\"}", f), detail::FrameAction::Skip);
  EXPECT_EQ(detail::progressLine("null", f), detail::FrameAction::Skip);
  EXPECT_EQ(detail::progressLine("{\"endpoints\":null}", f), detail::FrameAction::Skip);
  LogFrame l;
  EXPECT_EQ(detail::logLine("{\"line\":\" \"}", l), detail::FrameAction::Deliver);
  EXPECT_EQ(detail::logLine("{\"end\":\"x\"}", l), detail::FrameAction::End);
}

// Lines no JSON parser takes because of their text are shown mended, not dropped.
TEST(FrameLineTest, InvalidTextIsMendedNotDropped) {
  struct Case {
    const char* name;
    std::string line;
    std::string want;  // the delivered log line
  } cases[] = {
      {"invalid byte", "{\"line\":\"bad \xff byte\"}", "bad \\xff byte"},
      {"truncated sequence", "{\"line\":\"cut \xe2\x82\"}", "cut \\xe2\\x82"},
      {"surrogate bytes", "{\"line\":\"s \xed\xa0\x80\"}", "s \\xed\\xa0\\x80"},
      {"lone high surrogate", R"({"line":"lone \ud800 x"})", "lone \xef\xbf\xbd x"},
      {"lone low surrogate", R"({"line":"\udc00"})", "\xef\xbf\xbd"},
      {"high then no low", R"({"line":"\ud800\u0041"})",
       "\xef\xbf\xbd"
       "A"},
      {"a real pair stays", "{\"line\":\"\\ud83d\\ude42 \xff\"}", "\xf0\x9f\x99\x82 \\xff"},
      {"escaped backslash before u", "{\"line\":\"\\\\ud800 \xff\"}", "\\ud800 \\xff"},
  };
  for (const auto& c : cases) {
    LogFrame l;
    EXPECT_EQ(detail::logLine(c.line, l), detail::FrameAction::Deliver) << c.name;
    EXPECT_EQ(l.Line, c.want) << c.name;
  }
  ProgressFrame f;
  EXPECT_EQ(detail::progressLine("{\"service\":\"api\",\"line\":\"x\xfe\"}", f),
            detail::FrameAction::Deliver);
  EXPECT_EQ(f.Line, "x\\xfe");
  // Well-formed text is left to the parsers as it is.
  EXPECT_EQ(detail::mendFrameText(R"({"line":"caf\u00e9 \ud83d\ude42"})"), std::nullopt);
  // Text that is not JSON stays undecodable.
  LogFrame l;
  EXPECT_EQ(detail::logLine("{\"line\": \xff}", l), detail::FrameAction::Skip);
}

// The fast frame reader agrees with the tree decoder whenever it answers.
TEST(FrameLineTest, FastReaderAgreesWithDecoder) {
  const std::vector<std::string> lines = {
      R"({"status":"building"})",
      R"({"service":"api","line":"x","unknown":{"a":[1,{"b":null}],"c":"d"},"z":1.5,"big":18446744073709551615})",
      R"({"failure":{"reference":"F","url":"u","extra":[true]}})",
      R"({"failure":null})",
      R"({"failure":{"reference":"F"},"failure":null})",
      R"({"failure":null,"failure":{"url":"u"}})",
      R"({"endpoints":[null,{"service":"a","port":1,"host":null,"url":"u","targetPort":80,"assigned":true}]})",
      R"({"endpoints":[{"port":1}],"endpoints":[{"port":2}]})",
      R"({"endpoints":[1]})",
      R"({"endpoints":[[]]})",
      R"({"endpoints":{}})",
      R"({"endpoints":[{"port":1.5}]})",
      R"({"endpoints":[{"port":18446744073709551615}]})",
      R"({"endpoints":[{"port":-3,"hostUnknownReason":"r","edgeRouted":false}]})",
      R"({"status":5})",
      R"({"status":"a","status":null})",
      R"({"status":"a","status":"b"})",
      R"({"ping":1})",
      R"({"ping":true,"ping":null})",
      R"({"line":["x"]})",
      R"({"end":"bye","status":"x"})",
      R"(null)",
      R"([1])",
      R"("text")",
      R"(12)",
      R"({"a":1} x)",
      R"({"line":"\u00e9\n\"q\""})",
      "{\"line\":\"\xff\"}",
      R"({"service":{"nested":"object"}})",
      R"({)",
      R"({})",
  };
  int fast = 0;
  for (const std::string& line : lines) {
    ProgressFrame a, b;
    detail::FastDecode r = detail::decodeFrameFast(line, a);
    bool domOK = !detail::decode(line, b);
    if (r == detail::FastDecode::Unsure) continue;
    ++fast;
    EXPECT_EQ(r == detail::FastDecode::Ok, domOK) << line;
    if (domOK && r == detail::FastDecode::Ok) {
      EXPECT_TRUE(a == b) << line;
    }
    LogFrame la, lb;
    detail::FastDecode lr = detail::decodeFrameFast(line, la);
    bool ldomOK = !detail::decode(line, lb);
    if (lr == detail::FastDecode::Unsure) continue;
    EXPECT_EQ(lr == detail::FastDecode::Ok, ldomOK) << line;
    if (ldomOK && lr == detail::FastDecode::Ok) {
      EXPECT_TRUE(la == lb) << line;
    }
  }
  EXPECT_GT(fast, 15);
  ProgressFrame f;
  EXPECT_EQ(detail::decodeFrameFast(R"({"service":"api","line":"Step 1"})", f), detail::FastDecode::Ok);
}

}  // namespace
}  // namespace zvclient::client
