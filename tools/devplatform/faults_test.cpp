#include <sys/wait.h>

#include <chrono>
#include <csignal>

#include "tools/devplatform/faults.h"
#include "tools/devplatform/test_support.h"
#include "tools/devplatform/upload.h"

namespace devplatform::testing {
namespace {

using nlohmann::json;

TEST(MatchRoute, Patterns) {
  struct Case {
    const char* pattern;
    const char* path;
    bool want;
  } cases[] = {
      {"/cli/me", "/cli/me", true},
      {"/cli/me", "/cli/me/x", false},
      {"/cli/*", "/cli/me", true},
      {"*/progress", "/cli/applications/web/deployments/rev_1/progress", true},
      {"/cli/applications/*/deployments/*/cancel", "/cli/applications/web/deployments/r/cancel", true},
      {"/cli/applications/*/deployments/*/cancel", "/cli/applications/web/deployments/r/detach", false},
      {"*", "", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchRoute(c.pattern, c.path), c.want) << c.pattern << " " << c.path;
}

TEST(ParseFault, Forms) {
  auto f = ParseFault("unavailable,route=/cli/me,retryAfter=30,after=1,times=2,method=GET");
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(f->kind, "unavailable");
  EXPECT_EQ(f->route, "/cli/me");
  EXPECT_EQ(f->method, "GET");
  EXPECT_EQ(f->retryAfter, 30);
  EXPECT_EQ(f->after, 1);
  EXPECT_EQ(f->times, 2);
  EXPECT_TRUE(ParseFault("drop,frames=3").ok());
  for (const char* bad :
       {"", "explode", "drop,frames=-1", "drop,frames", "drop,colour=red", "delay,delayMs=1x"})
    EXPECT_FALSE(ParseFault(bad).ok()) << bad;
}

TEST(FaultTable, CountsPerFault) {
  FaultTable t;
  Fault f;
  f.kind = "unavailable";
  f.route = "/cli/me";
  f.after = 1;
  f.times = 2;
  t.add(f);
  std::vector<bool> hits;
  for (int i = 0; i < 5; ++i) hits.push_back(t.take("GET", "/cli/me", false).has_value());
  EXPECT_EQ(hits, (std::vector<bool>{false, true, true, false, false}));
  EXPECT_FALSE(t.take("GET", "/cli/organizations", false));
  Fault d;
  d.kind = "drop";
  t.add(d);
  EXPECT_FALSE(t.take("GET", "/x", false)) << "a drop only applies to streams";
  EXPECT_TRUE(t.take("GET", "/x", true));
}

TEST(UnquotePartName, Escapes) {
  EXPECT_EQ(UnquotePartName(R"(context:web)"), "context:web");
  EXPECT_EQ(UnquotePartName(R"(secret:we\"b:a\\b)"), "secret:we\"b:a\\b");
  EXPECT_EQ(UnquotePartName(R"(a\tb\x41\u00e9)"), "a\tbA\xc3\xa9");
  EXPECT_EQ(UnquotePartName(R"(bad\x4)"), "bad\\x4");
  // Runes past the Basic Multilingual Plane, and ones UTF-8 cannot carry.
  struct Case {
    const char* quoted;
    const char* want;
  } runes[] = {
      {R"(\U0001f600)", "\xf0\x9f\x98\x80"}, {R"(\u3000x)", "\xe3\x80\x80x"},   {R"(\u0085)", "\xc2\x85"},
      {R"(\ud800)", "\xef\xbf\xbd"},         {R"(\U00110000)", "\xef\xbf\xbd"},
  };
  for (const auto& c : runes) EXPECT_EQ(UnquotePartName(c.quoted), c.want) << c.quoted;
}

class FaultTest : public PlatformTest {};

TEST_F(FaultTest, UnavailableWithRetryAfterThenNormal) {
  server->AddFault({"unavailable", "/cli/me", "", 0, 1, 0, 30, 0});
  auto r = client->Get("/cli/me", auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->get_header_value("Retry-After"), "30");
  EXPECT_EQ(get("/cli/me").status, 200);
}

TEST_F(FaultTest, OldPlatformAnswers404WithoutError) {
  server->AddFault({"old", "/cli/*", "", 0, 0, 0, 0, 0});
  auto r = client->Get("/cli/tokens", auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_FALSE(r->has_header("X-Zv-Contract-Version"));
  auto j = json::parse(r->body, nullptr, false);
  EXPECT_TRUE(j.is_discarded() || !j.contains("error"));
}

TEST_F(FaultTest, CloseBeforeAnswering) {
  server->AddFault({"close", "/cli/me", "", 0, 1, 0, 0, 0});
  auto r = client->Get("/cli/me", auth());
  EXPECT_FALSE(r);
  EXPECT_EQ(get("/cli/me").status, 200);
}

// An idle close meets a request only on a connection that already carried one.
TEST_F(FaultTest, IdleCloseMeetsOnlyAKeptAliveConnection) {
  server->AddFault({"idleclose", "/cli/me", "", 0, 0, 0, 0, 0});
  httplib::Client kept(url);
  kept.set_keep_alive(true);
  auto first = kept.Get("/cli/me", auth());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_FALSE(kept.Get("/cli/me", auth())) << "the kept-alive connection is closed before an answer";
  EXPECT_EQ(get("/cli/me").status, 200) << "a new connection is answered";
  std::vector<std::string> met;
  for (const auto& r : server->Requests()) met.push_back(r.fault);
  EXPECT_EQ(met, (std::vector<std::string>{"", "idleclose", ""}));
}

TEST_F(FaultTest, MalformedAndOversizedBodies) {
  server->AddFault({"malformed", "/cli/me", "", 0, 1, 0, 0, 0});
  server->AddFault({"oversized", "/cli/organizations", "", 0, 1, 0, 0, 0});
  auto m = get("/cli/me");
  EXPECT_EQ(m.status, 200);
  EXPECT_TRUE(m.body.is_discarded());
  auto o = get("/cli/organizations");
  EXPECT_EQ(o.status, 200);
  EXPECT_GT(o.raw.size(), size_t{1} << 20);
}

TEST_F(FaultTest, NoQueryAnswersAsIfTheTargetHadNone) {
  server->AddFault({"noquery", "/cli/services", "GET", 0, 1, 0, 0, 0});
  auto r = client->Get("/cli/services?retired=true", auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->has_header("X-Devplatform-No-Query"));
  auto live = json::parse(r->body, nullptr, false);
  ASSERT_TRUE(live.is_object());
  ASSERT_FALSE(live["services"].empty());
  for (const auto& s : live["services"]) EXPECT_TRUE(s["retiredAt"].is_null()) << s.dump();
  auto retired = get("/cli/services?retired=true");
  ASSERT_EQ(retired.body["services"].size(), 1u);
  EXPECT_EQ(retired.body["services"][0]["slug"], "old-db");
}

TEST_F(FaultTest, RedirectGoesToTheOtherLoopbackName) {
  server->AddFault({"redirect", "/cli/auth/device", "", 0, 1, 0, 0, 0});
  auto r = client->Post("/cli/auth/device?x=1", R"({"client":"zv","host":"h"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 307);
  const std::string port = url.substr(url.rfind(':'));
  EXPECT_EQ(r->get_header_value("Location"), "http://localhost" + port + "/cli/auth/device?x=1");
  auto again = client->Post("/cli/auth/device", R"({"client":"zv","host":"h"})", "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST_F(FaultTest, HostileSecretsAndPages) {
  server->AddFault({"hostile", "", "", 0, 0, 0, 0, 0});
  auto minted = post("/cli/tokens", {{"label", "x"}, {"unscoped", true}});
  ASSERT_EQ(minted.status, 201);
  EXPECT_TRUE(minted.body["token"].get<std::string>().ends_with("\x1b[2J\r\n")) << minted.raw;
  auto start = client->Post("/cli/auth/device", R"({"client":"zv","host":"h"})", "application/json");
  ASSERT_TRUE(start);
  auto d = json::parse(start->body);
  const std::string complete = d["verification_uri_complete"];
  EXPECT_NE(complete.find(' '), std::string::npos) << complete;
  EXPECT_NE(complete.find('\x1b'), std::string::npos) << complete;
  EXPECT_FALSE(start->has_header("X-Devplatform-Hostile"));
}

TEST_F(FaultTest, DelayHoldsTheAnswer) {
  server->AddFault({"delay", "/cli/me", "GET", 0, 1, 0, 0, 300});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(get("/cli/me").status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
}

TEST_F(FaultTest, MethodMustMatch) {
  server->AddFault({"unavailable", "/cli/tokens", "POST", 0, 0, 0, 0, 0});
  EXPECT_EQ(get("/cli/tokens").status, 200);
  EXPECT_EQ(post("/cli/tokens", {{"label", "x"}, {"unscoped", true}}).status, 503);
}

TEST_F(FaultTest, DropCutsAStreamAfterFrames) {
  server->AddFault({"drop", "*/progress", "", 0, 1, 2, 0, 0});
  ASSERT_EQ(post("/cli/applications/web/deployments/main/stop").status, 200);
  const std::string path = "/cli/applications/web/deployments/rev_web0002/progress";
  auto cut = stream(path);
  EXPECT_EQ(cut.size(), 2u);
  EXPECT_FALSE(cut.back().contains("end"));
  auto whole = stream(path, 4);
  EXPECT_EQ(whole.size(), 4u);
}

TEST_F(FaultTest, HangupEndsAStreamCleanlyAfterFrames) {
  server->AddFault({"hangup", "*/progress", "", 0, 1, 1, 0, 0});
  ASSERT_EQ(post("/cli/applications/web/deployments/main/stop").status, 200);
  const std::string path = "/cli/applications/web/deployments/rev_web0002/progress";
  bool completed = false;
  auto ended = stream(path, 1000, &completed);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_FALSE(ended.back().contains("end"));
  EXPECT_TRUE(completed) << "a clean end of the body, not a cut";
  EXPECT_EQ(stream(path, 2).size(), 2u) << "only the first request";
  EXPECT_TRUE(ParseFault("hangup,frames=0").ok());
}

TEST_F(FaultTest, AdminRoute) {
  auto add = answer(client->Post("/_admin/faults",
                                 json{{"kind", "unavailable"}, {"route", "/cli/me"}, {"times", 1}}.dump(),
                                 "application/json"));
  ASSERT_EQ(add.status, 201) << add.raw;
  EXPECT_EQ(get("/cli/me").status, 503);
  auto list = answer(client->Get("/_admin/faults"));
  ASSERT_EQ(list.body["faults"].size(), 1u);
  EXPECT_EQ(list.body["faults"][0]["seen"], 1);
  EXPECT_EQ(answer(client->Post("/_admin/faults", R"({"kind":"boom"})", "application/json")).status, 400);
  EXPECT_EQ(answer(client->Delete("/_admin/faults")).status, 200);
  EXPECT_EQ(answer(client->Get("/_admin/faults")).body["faults"].size(), 0u);
  EXPECT_EQ(answer(client->Post("/_admin/credit", R"({"organization":"acme","balanceCents":900})",
                                "application/json"))
                .status,
            200);
  EXPECT_EQ(get("/cli/organizations/acme/credit").body["balanceCents"], 900);
}

TEST_F(FaultTest, FaultsFromOptions) {
  server->Stop();
  auto o = options();
  auto f = ParseFault("unavailable,route=/cli/organizations,retryAfter=7");
  ASSERT_TRUE(f.ok());
  o.faults.push_back(*f);
  start(o);
  auto r = client->Get("/cli/organizations", auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->get_header_value("Retry-After"), "7");
}

// The binary prints its URL and token first, answers, and ends on SIGTERM.
TEST(Binary, StartsPrintsAndStopsOnSigterm) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl(ZV_DEVPLATFORM_BINARY, ZV_DEVPLATFORM_BINARY, "--listen", "127.0.0.1:0",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[256];
  while (std::count(text.begin(), text.end(), '\n') < 2) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos) << text;
  std::string url = text.substr(0, nl);
  std::string token = text.substr(nl + 1, text.find('\n', nl + 1) - nl - 1);
  EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  httplib::Client c(url);
  auto r = c.Get("/cli/me", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// ZV_DEVPLATFORM_TOKEN sets the seeded token; unset or empty, each start draws one.
TEST(Binary, SeededTokenFromTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool fixed;
  } cases[] = {
      {"set", "zvt_from_the_environment", true},
      {"empty", "", false},
      {"unset", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto opts =
        zvtest::RunOptions().withArgs({"--listen", "127.0.0.1:0"}).withTimeout(std::chrono::seconds(20));
    if (c.value)
      opts.withEnv("ZV_DEVPLATFORM_TOKEN", *c.value);
    else
      opts.withoutEnv("ZV_DEVPLATFORM_TOKEN");
    auto child = zvtest::Child::Start(ZV_DEVPLATFORM_BINARY, opts);
    // The token line ends the start-up output; it begins "zvt_" either way.
    ASSERT_TRUE(child->waitForOutput("\nzvt_", std::chrono::seconds(10))) << c.name << ": " << child->err();
    child->signal(SIGTERM);
    auto r = child->wait();
    EXPECT_EQ(r.status, 0) << c.name;
    const size_t nl = r.out.find('\n');
    ASSERT_NE(nl, std::string::npos) << c.name;
    const std::string token = r.out.substr(nl + 1, r.out.find('\n', nl + 1) - nl - 1);
    if (c.fixed)
      EXPECT_EQ(token, *c.value) << c.name;
    else
      EXPECT_EQ(token.size(), 44u) << c.name << ": " << token;  // "zvt_" and 20 random bytes in hex
    EXPECT_EQ(token.rfind("zvt_", 0), 0u) << c.name;
  }
}

}  // namespace
}  // namespace devplatform::testing
