#include "zvclient/client/client.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/http_errors.h"
#include "zvclient/client/test_server.h"

namespace zvclient::client {
namespace {

using base::Context;
using testing::FakePlatform;

TEST(ClientTest, TrailingSlashesAreRemovedAndNothingElse) {
  EXPECT_EQ(Client::New("https://Api.Example.com//", "t").BaseURL(), "https://Api.Example.com");
  EXPECT_EQ(Client::New("http://x/a b/", "t").BaseURL(), "http://x/a b");
  FakePlatform p;
  p.on("GET /cli/me", 200, R"({"username":"ann"})");
  auto c = p.client("tok", "//");
  auto me = c.Me(Context());
  ASSERT_TRUE(me.ok()) << me.error().message();
  EXPECT_EQ(p.last().target, "/cli/me");
}

TEST(ClientTest, RequestsCarryBearerAndAccept) {
  FakePlatform p;
  p.on("GET /cli/me", 200, R"({"username":"ann","displayName":"Ann","email":"a@x","tokenLabel":"ci"})");
  auto me = p.client("tok-1").Me(Context());
  ASSERT_TRUE(me.ok()) << me.error().message();
  EXPECT_EQ(me->Name(), "Ann");
  EXPECT_EQ(me->TokenLabel, "ci");
  auto r = p.last();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(r.header("Accept"), "application/json");
  EXPECT_FALSE(r.has("Content-Type"));
  EXPECT_EQ(r.body, "");
}

TEST(ClientTest, NewRequestBuildsAuthenticatedRequest) {
  auto c = Client::New("https://api.example.com/", "tok");
  auto req = c.NewRequest("POST", "/applications/a/bundle");
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req->url, "https://api.example.com/applications/a/bundle");
  EXPECT_EQ(req->headers.get("Authorization"), "Bearer tok");
  EXPECT_EQ(req->headers.get("Accept"), "application/json");
  auto bad = Client::New("::not a url", "tok").NewRequest("GET", "/x");
  EXPECT_FALSE(bad.ok());
}

class ControlTokenTest : public ::testing::TestWithParam<std::string> {};

// A token that would break or forge header lines is refused before anything
// is sent, by every road a token takes (answers, streams, NewRequest), and the
// refusal never prints it.
TEST_P(ControlTokenTest, IsRefusedBeforeAnythingIsSent) {
  const std::string& token = GetParam();
  FakePlatform p;
  p.on("GET /cli/me", 200, R"({"username":"ann"})");
  auto c = p.client(token);
  auto me = c.Me(Context());
  ASSERT_FALSE(me.ok());
  EXPECT_TRUE(base::is(me.error(), ErrTokenControl)) << me.error().message();
  EXPECT_EQ(me.error().message().find("SECRET"), std::string::npos);
  auto logs = c.FollowLogs(Context(), "web", "api", [](const std::string&) {}, "", 0);
  ASSERT_FALSE(logs.ok());
  EXPECT_TRUE(base::is(logs.error(), ErrTokenControl)) << logs.error().message();
  auto req = c.NewRequest("POST", "/cli/applications/a/bundle");
  ASSERT_FALSE(req.ok());
  EXPECT_TRUE(base::is(req.error(), ErrTokenControl)) << req.error().message();
  EXPECT_EQ(p.count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Tokens, ControlTokenTest,
                         ::testing::Values("SECRET\r\nX-Injected: yes", "SECRET\n", "SECRET\r", std::string("SECRET\0x", 8),
                                           "SECRET\t", "SECRET\x1b", "SECRET\x7f", "SECRET\u0085", "SECRET\u009f"));

// Tokens of printable text, Unicode included, are sent as they are.
TEST(ClientTest, PrintableTokensAreSent) {
  for (std::string token : {"zv_abc-123", "tok en", "caf\u00e9", "a\u00a0b"}) {
    FakePlatform p;
    p.on("GET /cli/me", 200, R"({"username":"ann"})");
    auto me = p.client(token).Me(Context());
    ASSERT_TRUE(me.ok()) << token << ": " << me.error().message();
    EXPECT_EQ(p.last().header("Authorization"), "Bearer " + token);
  }
}

// An answer whose body stops coming: the context's end during the read is the
// failure, as a transport failure (so it is explained as a cancellation or a
// time-out), not "decode ... unexpected end of JSON input".
testing::Answer stalledAnswer() {
  testing::Answer a;
  a.stream = [](httplib::DataSink& sink) {
    sink.write("{\"username\":", 12);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  };
  return a;
}

TEST(ClientTest, DeadlineDuringTheBodyIsATimeOut) {
  FakePlatform p;
  p.on("GET /cli/me", stalledAnswer());
  auto [ctx, cancel] = Context::WithTimeout(Context(), std::chrono::milliseconds(300));
  auto me = p.client().Me(ctx);
  cancel();
  ASSERT_FALSE(me.ok());
  EXPECT_TRUE(base::as<base::http::TransportError>(me.error())) << me.error().message();
  EXPECT_TRUE(base::is(me.error(), base::DeadlineExceeded)) << me.error().message();
  EXPECT_EQ(me.error().message().find("decode"), std::string::npos) << me.error().message();
}

TEST(ClientTest, CancelDuringTheBodyIsACancellation) {
  FakePlatform p;
  p.on("GET /cli/organizations", stalledAnswer());
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::thread later([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  auto orgs = p.client().Organizations(ctx);
  later.join();
  ASSERT_FALSE(orgs.ok());
  EXPECT_TRUE(base::as<base::http::TransportError>(orgs.error())) << orgs.error().message();
  EXPECT_TRUE(base::is(orgs.error(), base::Canceled)) << orgs.error().message();
  EXPECT_EQ(orgs.error().message().find("decode"), std::string::npos) << orgs.error().message();
}

// A body cut by the server (not by the context) is still judged by what arrived.
TEST(ClientTest, ABodyCutByTheServerIsStillDecoded) {
  FakePlatform p;
  testing::Answer a;
  a.stream = [](httplib::DataSink& sink) { sink.write("{\"username\":", 12); };
  p.on("GET /cli/me", a);
  auto me = p.client().Me(Context());
  ASSERT_FALSE(me.ok());
  EXPECT_TRUE(me.error().message().starts_with("decode /cli/me response: ")) << me.error().message();
}

TEST(ClientTest, MalformedEndpointFailsAtFirstRequest) {
  auto me = Client::New("exa mple", "tok").Me(Context());
  ASSERT_FALSE(me.ok());
  EXPECT_TRUE(me.error().message().starts_with("parse \"exa mple/cli/me\": ")) << me.error().message();
}

TEST(ClientTest, EmptySuccessBodyFailsToDecodeNamingThePath) {
  FakePlatform p;
  p.on("GET /cli/me", 200, "");
  p.on("POST /cli/applications/a%20b/deployments/r/cancel", 200, "");
  auto me = p.client().Me(Context());
  ASSERT_FALSE(me.ok());
  EXPECT_EQ(me.error().message(), "decode /cli/me response: unexpected end of JSON input");
  // The path is named as it reads, not as it was escaped.
  auto c = p.client().CancelDeployment(Context(), "a b", "r", "");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "decode /cli/applications/a b/deployments/r/cancel response: unexpected end of JSON input");
}

TEST(ClientTest, WrongMemberTypeFailsToDecode) {
  FakePlatform p;
  p.on("GET /cli/me", 200, R"({"username":5})");
  auto me = p.client().Me(Context());
  ASSERT_FALSE(me.ok());
  EXPECT_TRUE(me.error().message().starts_with("decode /cli/me response: json: cannot unmarshal number"))
      << me.error().message();
}

TEST(ClientTest, UnknownMembersAreIgnoredAndNullsReadEmpty) {
  FakePlatform p;
  p.on("GET /cli/me", 200, R"({"username":"ann","extra":{"a":[1,2]},"email":null})");
  auto me = p.client().Me(Context());
  ASSERT_TRUE(me.ok()) << me.error().message();
  EXPECT_EQ(me->Username, "ann");
  EXPECT_EQ(me->Email, "");
}

TEST(ClientTest, ContractVersionKeepsLastNonEmpty) {
  FakePlatform p;
  testing::Answer a;
  a.body = "{}";
  a.headers = {{"X-Zv-Contract-Version", "3"}};
  p.on("GET /cli/me", a);
  a.headers = {{"X-Zv-Contract-Version", ""}};
  p.on("GET /cli/organizations", a);
  auto c = p.client();
  EXPECT_EQ(c.ContractVersion(), "");
  ASSERT_TRUE(c.Me(Context()).ok());
  EXPECT_EQ(c.ContractVersion(), "3");
  ASSERT_TRUE(c.Organizations(Context()).ok());
  EXPECT_EQ(c.ContractVersion(), "3");
}

TEST(ClientTest, ContractVersionIsSafeAcrossThreads) {
  FakePlatform p;
  testing::Answer a;
  a.body = "{}";
  a.headers = {{"X-Zv-Contract-Version", "9"}};
  p.on("GET /cli/me", a);
  auto c = p.client();
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        (void)c.Me(Context());
        (void)c.ContractVersion();
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(c.ContractVersion(), "9");
}

TEST(ClientTest, AnswerIsCutAtOneMiB) {
  FakePlatform p;
  // A valid object followed by padding past 1 MiB: the cut leaves invalid JSON.
  std::string big = R"({"username":")" + std::string(2 << 20, 'a') + R"("})";
  p.on("GET /cli/me", 200, big);
  auto me = p.client().Me(Context());
  ASSERT_FALSE(me.ok());
  EXPECT_TRUE(me.error().message().starts_with("decode /cli/me response: ")) << me.error().message().substr(0, 200);

  // An error body over 1 MiB: the summary is built from the first MiB only.
  p.on("GET /cli/organizations", 500, std::string((1 << 20) + 10, 'x'));
  auto orgs = p.client().Organizations(Context());
  auto* e = base::as<APIError>(orgs.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Message, std::string(200, 'x') + "\u2026");
}

TEST(ClientTest, TransportFailureIsReturnedUnchanged) {
  FakePlatform* gone = new FakePlatform();
  std::string url = gone->url();
  delete gone;
  auto c = Client::New(url, "tok-secret-xyz");
  auto me = c.Me(Context());
  ASSERT_FALSE(me.ok());
  auto* te = base::as<base::http::TransportError>(me.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(me.error().node(), te) << "not wrapped";
  EXPECT_TRUE(base::is(me.error(), base::http::ErrConnectionRefused));
  EXPECT_EQ(me.error().message().find("tok-secret-xyz"), std::string::npos);
}

TEST(ClientTest, CancelledContextFailsWithCanceled) {
  FakePlatform p;
  p.on("GET /cli/me", 200, "{}");
  auto [ctx, cancel] = Context::WithCancel(Context());
  cancel();
  auto me = p.client().Me(ctx);
  ASSERT_FALSE(me.ok());
  EXPECT_TRUE(base::is(me.error(), base::Canceled));
}

TEST(ClientTest, TokenNeverInErrorText) {
  FakePlatform p;
  p.on("GET /cli/me", 401, "");
  p.on("GET /cli/organizations", 200, "<html>");
  auto c = p.client("tok-very-secret");
  auto me = c.Me(Context());
  ASSERT_FALSE(me.ok());
  EXPECT_EQ(me.error().message().find("tok-very-secret"), std::string::npos);
  auto o = c.Organizations(Context());
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().message().find("tok-very-secret"), std::string::npos);
}

TEST(ClientTest, BearerDoesNotFollowRedirectToAnotherHost) {
  FakePlatform other;
  other.on("GET /landing", 200, R"({"username":"elsewhere"})");
  FakePlatform p;
  testing::Answer redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", "http://localhost:" + std::to_string(other.port()) + "/landing"}};
  p.on("GET /cli/me", redirect);
  auto me = p.client("tok-secret").Me(Context());
  ASSERT_TRUE(me.ok()) << me.error().message();
  EXPECT_EQ(me->Username, "elsewhere");
  ASSERT_EQ(other.count(), 1u);
  EXPECT_FALSE(other.last().has("Authorization"));
}

TEST(ClientTest, BearerFollowsRedirectOnSameHost) {
  FakePlatform p;
  testing::Answer redirect;
  redirect.status = 307;
  redirect.headers = {{"Location", "/cli/me2"}};
  p.on("GET /cli/me", redirect);
  p.on("GET /cli/me2", 200, R"({"username":"same"})");
  auto me = p.client("tok-secret").Me(Context());
  ASSERT_TRUE(me.ok()) << me.error().message();
  EXPECT_EQ(p.last().header("Authorization"), "Bearer tok-secret");
}

// ---- APIError ----

TEST(APIErrorTest, MessageRule) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string message;
    bool explained;
    std::string text;
  };
  std::string html = "<html>\n  <head><title>502 Bad Gateway</title></head>\n<body>" + std::string(300, 'y') +
                     "</body></html>";
  std::string collapsed = "<html> <head><title>502 Bad Gateway</title></head> <body>" + std::string(300, 'y');
  for (const Case& c : std::vector<Case>{
           {"error", 404, R"({"error":"no such app","detail":"d"})", "no such app", true, "no such app"},
           {"detailOnly", 404, R"({"detail":"  the detail  "})", "the detail", false, "the detail"},
           {"title", 400, R"({"error":"  ","title":"Bad thing"})", "Bad thing", true, "Bad thing"},
           {"html", 502, html, collapsed.substr(0, 200) + "\u2026", false, collapsed.substr(0, 200) + "\u2026"},
           {"empty503", 503, "", "", false, "Service Unavailable (HTTP 503)"},
           {"empty500", 500, "", "", false, "Internal Server Error (HTTP 500)"},
           {"unlisted", 599, "", "", false, " (HTTP 599)"},
           {"exact200", 500, std::string(200, 'z'), std::string(200, 'z'), false, std::string(200, 'z')},
           {"201", 500, std::string(201, 'z'), std::string(200, 'z') + "\u2026", false, std::string(200, 'z') + "\u2026"},
           {"nonObject", 500, R"(["a"])", R"(["a"])", false, R"(["a"])"},
       }) {
    APIError e = APIErrorFrom(c.status, c.body);
    EXPECT_EQ(e.Status, c.status) << c.name;
    EXPECT_EQ(e.Message, c.message) << c.name;
    EXPECT_EQ(e.Explained, c.explained) << c.name;
    EXPECT_EQ(e.Error(), c.text) << c.name;
    EXPECT_EQ(e.RetryAfter.count(), 0) << c.name;
  }
}

TEST(APIErrorTest, CollisionNeedsIdAnd409) {
  APIError e = APIErrorFrom(409, R"({"error":"dup","id":"rev1","sequence":4,"status":"running","url":"https://u"})");
  auto c = e.Collision();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, (ConflictingRevision{"rev1", 4, "running", "https://u"}));
  APIError noID = APIErrorFrom(409, R"({"error":"dup","id":"","status":"deploying"})");
  EXPECT_FALSE(noID.Collision());
  EXPECT_EQ(noID.RevisionStatus, DeploymentStatus("deploying"));
  APIError other = APIErrorFrom(400, R"({"id":"rev1"})");
  EXPECT_FALSE(other.Collision());
}

TEST(APIErrorTest, TopUp) {
  APIError e = APIErrorFrom(402, R"({"error":"out of credit","billingUrl":"https://b"})");
  EXPECT_TRUE(e.NeedsTopUp());
  EXPECT_FALSE(e.BalanceCents.has_value());
  APIError withBalance = APIErrorFrom(402, R"({"billingUrl":"https://b","balanceCents":-120})");
  EXPECT_EQ(withBalance.BalanceCents, -120);
  APIError nullBalance = APIErrorFrom(402, R"({"billingUrl":"https://b","balanceCents":null})");
  EXPECT_FALSE(nullBalance.BalanceCents.has_value());
  EXPECT_FALSE(APIErrorFrom(402, R"({"error":"x"})").NeedsTopUp());
  EXPECT_FALSE(APIErrorFrom(403, R"({"billingUrl":"https://b"})").NeedsTopUp());
}

TEST(APIErrorTest, OrganizationsAndWrongTypes) {
  APIError e = APIErrorFrom(409, R"({"error":"ambiguous","organizations":["a","b"]})");
  EXPECT_EQ(e.Organizations, (std::vector<std::string>{"a", "b"}));
  // A member of the wrong type is dropped; the others still count.
  APIError w = APIErrorFrom(409, R"({"error":"x","sequence":"four","organizations":["a"]})");
  EXPECT_EQ(w.Message, "x");
  EXPECT_EQ(w.Organizations, (std::vector<std::string>{"a"}));
}

TEST(APIErrorTest, ReachedThroughWrapping) {
  FakePlatform p;
  p.on("GET /cli/me", 403, R"({"error":"forbidden here"})");
  auto me = p.client().Me(Context());
  ASSERT_FALSE(me.ok());
  base::Error wrapped = base::wrap("whoami", me.error());
  auto* e = base::as<APIError>(wrapped);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 403);
  EXPECT_EQ(wrapped.message(), "whoami: forbidden here");
}

TEST(RetryAfterTest, Parsing) {
  using std::chrono::seconds;
  struct Case {
    const char* in;
    seconds want;
  };
  for (const Case& c : std::vector<Case>{{"120", seconds(120)},
                                         {"  7 ", seconds(7)},
                                         {"+5", seconds(5)},
                                         {"-3", seconds(0)},
                                         {"Wed, 21 Oct 2015 07:28:00 GMT", seconds(0)},
                                         {"", seconds(0)},
                                         {"1.5", seconds(0)},
                                         {"99999999999999999999999", seconds(0)},
                                         {"\u00a09\u3000", seconds(9)},
                                         {"\u0085\u2000 11\u200a", seconds(11)},
                                         {"1\u00a02", seconds(0)}})
    EXPECT_EQ(retryAfter(c.in), c.want) << c.in;
}

TEST(URLHelpersTest, WithQueryAndServicePath) {
  EXPECT_EQ(withQuery("http://x/a", "k=v"), "http://x/a?k=v");
  EXPECT_EQ(withQuery("http://x/a?b=c", "k=v"), "http://x/a?b=c&k=v");
  EXPECT_EQ(servicePath("http://x", "db/1", "", "/restore"), "http://x/cli/services/db%2F1/restore");
  EXPECT_EQ(servicePath("http://x", "db", "my org", ""), "http://x/cli/services/db?org=my+org");
}

TEST(SummariseTest, CollapsesUnicodeSpace) {
  EXPECT_EQ(summarise("  a \t\n b\u00a0c\u2003d  "), "a b c d");
  EXPECT_EQ(summarise(""), "");
  EXPECT_EQ(summarise("\u0085a\u2000b\u2001c\u200ad\u3000e\u1680f\u2028g\u205f"), "a b c d e f g");
  EXPECT_EQ(summarise("a\u200bb"), "a\u200bb");  // ZERO WIDTH SPACE is not white space
}

// The platform's text is printed with its control characters escaped, so it
// cannot forge or repaint a line; the rest is kept as it is.
TEST(APIErrorFromTest, ControlCharactersInTheTextAreEscaped) {
  struct Case {
    std::string body, want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"error":"owner\r\nfake line"})", "owner\\r\\nfake line"},
           {R"({"error":"\u001b[31mred\u001b[0m"})", "\\x1b[31mred\\x1b[0m"},
           {R"({"detail":"a\tb\u0085c\u007f"})", "a\\tb\\u0085c\\x7f"},
           {R"({"error":"caf\u00e9 \u2014 \"quoted\" back\\slash"})", "caf\u00e9 \u2014 \"quoted\" back\\slash"},
           {"<p>\x1b]0;title\x07</p>", "<p>\\x1b]0;title\\a</p>"}}) {
    APIError e = APIErrorFrom(403, c.body);
    EXPECT_EQ(e.Error(), c.want) << c.body;
    EXPECT_EQ(apiError(e).message(), c.want) << c.body;
  }
  EXPECT_EQ(APIErrorFrom(503, "").Error(), "Service Unavailable (HTTP 503)");
}

// The message is taken with Unicode white space removed around it.
TEST(APIErrorFromTest, MessageIsTrimmedOfUnicodeSpace) {
  struct Case {
    std::string body, want;
  };
  for (const Case& c : std::vector<Case>{{R"({"error":"\u3000 no such app \u0085"})", "no such app"},
                                         {R"({"error":"\u00a0","detail":" gone\u2009"})", "gone"},
                                         {"\u2000 plain text \u200a", "plain text"}})
    EXPECT_EQ(APIErrorFrom(404, c.body).Message, c.want) << c.body;
}

// A token goes over plain http only to a loopback address, whichever
// operation carries it; nothing is sent elsewhere.
TEST(ClientTest, NoTokenOverPlainHTTPToAHostThatIsNotLoopback) {
  struct Case {
    const char* endpoint;
    const char* shown;  // the endpoint as the refusal names it
  } cases[] = {
      {"http://203.0.113.7:9", "http://203.0.113.7:9"},
      {"HTTP://example.com/", "HTTP://example.com"},
      {"http://ada:s3cr3t@example.com", "http://ada:xxxxx@example.com"},
      {"http://[2001:db8::1]:8080", "http://[2001:db8::1]:8080"},
  };
  for (const auto& c : cases) {
    Client client = Client::New(c.endpoint, "tok-secret-123");
    const std::string want = std::string("the API token is not sent to ") + c.shown +
                             " over plain http: anyone on the network path could read it \u2014 use https "
                             "(plain http is only for a loopback address)";
    std::vector<base::Error> errs = {
        client.Me(Context()).error(),
        client.ListTokens(Context()).error(),
        client.RevokeToken(Context(), "tok_1").error(),
        client.NewRequest("POST", "/applications/web/bundle").error(),
        client
            .FollowLogs(
                Context(), "web", "api", [](const std::string&) {}, "", 10)
            .error(),
    };
    for (const auto& err : errs) {
      ASSERT_TRUE(err) << c.endpoint;
      EXPECT_TRUE(base::is(err, ErrPlainHTTP)) << err.message();
      EXPECT_EQ(err.message(), want);
      EXPECT_EQ(err.message().find("tok-secret-123"), std::string::npos);
    }
  }
}

TEST(ClientTest, PlainHTTPToLoopbackAndWithoutATokenIsSent) {
  FakePlatform p;
  p.on("GET /cli/me", 200, R"({"username":"ann"})");
  EXPECT_TRUE(p.client("tok").Me(Context()).ok());
  // "localhost" names the loopback too.
  auto local = Client::New("http://localhost:" + std::to_string(p.port()), "tok",
                           std::make_shared<base::http::Transport>());
  auto me = local.Me(Context());
  ASSERT_TRUE(me.ok()) << me.error().message();
  EXPECT_EQ(p.count(), 2u);
  // No token: nothing secret travels, so the transport decides (here: the name does not resolve).
  auto none = Client::New("http://zv-test.invalid", "").Me(Context());
  ASSERT_FALSE(none.ok());
  EXPECT_FALSE(base::is(none.error(), ErrPlainHTTP)) << none.error().message();
}

// Every name placed in a path: an empty one, "." and ".." are refused before
// anything is sent, naming what the name was for.
TEST(ClientTest, DotSegmentsAndEmptyNamesAreRefused) {
  FakePlatform p;
  Client c = p.client();
  const Context ctx;
  auto noFrame = [](const ProgressFrame&) {};
  auto noLine = [](const std::string&) {};
  for (const std::string bad : {"", ".", ".."}) {
    struct Case {
      const char* what;
      base::Error err;
    } cases[] = {
        {"application name", c.Application(ctx, bad, "").error()},
        {"application name", c.Revision(ctx, bad, "rev_1", "").error()},
        {"revision id", c.Revision(ctx, "web", bad, "").error()},
        {"revision id", c.CancelDeployment(ctx, "web", bad, "").error()},
        {"revision id", c.DetachDeployment(ctx, "web", bad, "").error()},
        {"deployment name", c.Activate(ctx, "web", bad, "").error()},
        {"deployment name", c.Stop(ctx, "web", bad, "").error()},
        {"deployment name", c.UpdateDeploymentProtection(ctx, "web", bad, "", "none", "", "").error()},
        {"organization name", c.Credit(ctx, bad, 24).error()},
        {"organization name", c.Limits(ctx, bad).error()},
        {"service name", c.Service(ctx, bad, "").error()},
        {"service name", c.BindService(ctx, bad, "web", "").error()},
        {"service name", c.UnbindService(ctx, bad, "web", "").error()},
        {"application name", c.UnbindService(ctx, "cache", bad, "").error()},
        {"service name", c.DestroyService(ctx, bad, "", true).error()},
        {"service name", c.RestoreService(ctx, bad, "").error()},
        {"token id", c.RevokeToken(ctx, bad).error()},
        {"application name", c.FollowDeployment(ctx, bad, "rev_1", noFrame, {}).error()},
        {"revision id", c.FollowDeployment(ctx, "web", bad, noFrame, {}).error()},
        {"application name", c.FollowLogs(ctx, bad, "api", noLine, "", 10).error()},
        {"service name", c.FollowLogs(ctx, "web", bad, noLine, "", 10).error()},
    };
    const std::string why =
        bad.empty() ? ": an empty name would change the path of the request"
                    : ": \".\" and \"..\" are not names, they would change the path of the request";
    for (const auto& k : cases) {
      ASSERT_TRUE(k.err) << k.what << " " << bad;
      EXPECT_TRUE(base::is(k.err, ErrPathSegment)) << k.err.message();
      EXPECT_EQ(k.err.message(), std::string("invalid ") + k.what + " \"" + bad + "\"" + why);
    }
  }
  EXPECT_EQ(p.count(), 0u);
  // Dots inside a name are part of it.
  auto seg = PathSegment("...", "service name");
  ASSERT_TRUE(seg.ok());
  EXPECT_EQ(*seg, "...");
  EXPECT_EQ(PathSegment("a/..", "service name").value(), "a%2F..");
}

TEST(ClientTest, SecretFlaws) {
  struct Case {
    std::string secret, flaw;
  } cases[] = {
      {"zvt_0123abcd", ""},
      {"zvt_\u00e9t\u00e9", ""},
      {"zvt_a b", "white space"},
      {"zvt_ab\n", "control characters"},
      {"zvt_a\tb", "control characters"},
      {"zvt_\x1b[31mred", "control characters"},
      {"zvt_\x7f", "control characters"},
      {"zvt_\u0085x", "control characters"},
      {"zvt_\u2028x", "control characters"},
      {"zvt_ a\n", "control characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(SecretFlaw(c.secret), c.flaw) << c.secret;
}

}  // namespace
}  // namespace zvclient::client
