#include <thread>

#include "tools/devplatform/test_support.h"

namespace devplatform::testing {
namespace {

using nlohmann::json;

class ServerTest : public PlatformTest {};

TEST_F(ServerTest, MeAnswersWithContractVersion) {
  auto a = get("/cli/me");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["username"], "ada");
  EXPECT_EQ(a.body["tokenLabel"], "devplatform");
  auto r = client->Get("/cli/me", auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("X-Zv-Contract-Version"), "2026-12-01");
}

TEST_F(ServerTest, BadTokensAreRefusedWithAMessage) {
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"missing", {}, 401},
      {"not bearer", {{"Authorization", "Basic abc"}}, 401},
      {"unknown", {{"Authorization", "Bearer zvt_nope"}}, 401},
  };
  for (const auto& c : cases) {
    auto a = answer(client->Get("/cli/me", c.headers));
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_TRUE(a.body.contains("error") && !a.body["error"].get<std::string>().empty()) << c.name;
    auto r = client->Get("/cli/me", c.headers);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->has_header("X-Zv-Contract-Version")) << c.name;
  }
}

TEST_F(ServerTest, RevokedTokenIsRefused) {
  auto minted = post("/cli/tokens", {{"label", "tmp"}, {"unscoped", true}});
  ASSERT_EQ(minted.status, 201) << minted.raw;
  std::string text = minted.body["token"];
  EXPECT_EQ(minted.body["preview"], text.substr(text.size() - 4));
  EXPECT_EQ(get("/cli/me", text).status, 200);
  auto revoked = del("/cli/tokens/" + minted.body["id"].get<std::string>());
  ASSERT_EQ(revoked.status, 200);
  EXPECT_EQ(revoked.body["revoked"], minted.body["id"]);
  auto a = get("/cli/me", text);
  EXPECT_EQ(a.status, 403);
  EXPECT_NE(a.body["error"].get<std::string>().find("revoked"), std::string::npos);
  EXPECT_EQ(del("/cli/tokens/" + minted.body["id"].get<std::string>()).status, 409);
}

TEST_F(ServerTest, ApplicationsArePaged) {
  auto p1 = get("/cli/applications?deployments=1");
  ASSERT_EQ(p1.status, 200);
  EXPECT_EQ(p1.body["applications"].size(), 3u);
  EXPECT_TRUE(p1.body["hasMore"].get<bool>());
  EXPECT_FALSE(p1.body["applications"][0]["deployments"].empty());
  auto p2 = get("/cli/applications?deployments=1&page=2");
  ASSERT_EQ(p2.status, 200);
  EXPECT_EQ(p2.body["applications"].size(), 2u);
  EXPECT_FALSE(p2.body["hasMore"].get<bool>());
  EXPECT_EQ(get("/cli/applications?page=0").status, 400);
}

TEST_F(ServerTest, SlugInSeveralOrganizationsNeedsOrg) {
  auto a = get("/cli/applications/api");
  ASSERT_EQ(a.status, 409);
  EXPECT_EQ(a.body["organizations"], json({"ada", "acme"}));
  auto b = get("/cli/applications/api?org=acme");
  ASSERT_EQ(b.status, 200);
  EXPECT_EQ(b.body["organization"], "acme");
  EXPECT_EQ(b.body["protection"]["mode"], "zarvo_auth");
}

TEST_F(ServerTest, UnknownNamesAre404WithError) {
  for (const char* path :
       {"/cli/applications/nope", "/cli/applications/web/deployments/rev_nope", "/cli/services/nope",
        "/cli/organizations/nope/credit", "/cli/applications/web?org=nope"}) {
    auto a = get(path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_TRUE(a.body.contains("error")) << path;
  }
}

TEST_F(ServerTest, EscapedSlashStaysInOneSegment) {
  auto a = get("/cli/applications/we%2Fb");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body["error"], "application \"we/b\" not found");
}

TEST_F(ServerTest, AnOrganizationThatHidesItsBalanceRefusesWithoutOne) {
  zvtest::TempDir dir;
  json state = json::parse(client->Get("/_admin/state")->body);
  for (auto& o : state["organizations"])
    if (o["slug"] == "acme") o["hidesBalance"] = true;
  const std::string path = dir.write("state.json", state.dump());
  server->Stop();
  Options o = options();
  o.statePath = path;
  start(o);
  auto a = post("/cli/applications/api/deployments/main/activate?org=acme");
  ASSERT_EQ(a.status, 402) << a.raw;
  EXPECT_FALSE(a.body.contains("balanceCents")) << a.raw;
  EXPECT_EQ(a.body["billingUrl"], url + "/billing/acme");
  EXPECT_EQ(a.body["error"], "organization \"acme\" has run out of credit");
  json held = json::parse(client->Get("/_admin/state")->body);
  for (const auto& org : held["organizations"]) EXPECT_EQ(org["hidesBalance"], org["slug"] == "acme") << org;
}

TEST_F(ServerTest, SpentCreditRefusesStartWith402) {
  auto a = post("/cli/applications/api/deployments/main/activate?org=acme");
  ASSERT_EQ(a.status, 402);
  EXPECT_EQ(a.body["balanceCents"], 0);
  EXPECT_EQ(a.body["billingUrl"], url + "/billing/acme");
  ASSERT_TRUE(server->SetBalance("acme", 5000).ok());
  auto b = post("/cli/applications/api/deployments/main/activate?org=acme");
  ASSERT_EQ(b.status, 200) << b.raw;
  EXPECT_EQ(b.body["status"], "queued");
  EXPECT_EQ(b.body["sequence"], 4);
  auto frames =
      stream("/cli/applications/api/deployments/" + b.body["id"].get<std::string>() + "/progress?org=acme");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front()["status"], "built");
  EXPECT_TRUE(frames.back().contains("end"));
  auto rev = get("/cli/applications/api/deployments/" + b.body["id"].get<std::string>() + "?org=acme");
  EXPECT_EQ(rev.body["status"], "running");
  EXPECT_TRUE(rev.body["running"].get<bool>());
}

TEST_F(ServerTest, CreditAndLimits) {
  auto c = get("/cli/organizations/ada/credit?hours=5");
  ASSERT_EQ(c.status, 200);
  EXPECT_EQ(c.body["debits"].size(), 5u);
  // The seed holds 1250 cents; crossing an hour books that hour's debits.
  EXPECT_LE(c.body["balanceCents"].get<int64_t>(), 1250);
  EXPECT_GE(c.body["balanceCents"].get<int64_t>(), 1250 - 6);
  EXPECT_EQ(get("/cli/organizations/ada/credit").body["debits"].size(), 24u);
  auto l = get("/cli/organizations/acme/limits");
  ASSERT_EQ(l.status, 200);
  EXPECT_FALSE(l.body["ceilings"].contains("containers"));
  EXPECT_TRUE(l.body["capabilities"]["ownSwarm"].get<bool>());
}

TEST_F(ServerTest, CreateApplication) {
  auto a = post("/cli/applications", {{"slug", "shop"}, {"name", "Shop"}, {"organization", "ada"}});
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(a.body["isolationLevel"], "shared");
  EXPECT_TRUE(a.body["currentSequence"].is_null());
  EXPECT_EQ(post("/cli/applications", {{"slug", "shop"}, {"name", "Shop"}, {"organization", "ada"}}).status,
            409);
  EXPECT_EQ(post("/cli/applications", {{"slug", "x"}, {"name", "X"}, {"organization", "acme"}}).status, 403);
  EXPECT_EQ(post("/cli/applications", {{"slug", "Bad Slug"}, {"name", "X"}, {"organization", "ada"}}).status,
            400);
  EXPECT_EQ(get("/cli/applications/shop").status, 200);
}

TEST_F(ServerTest, ProtectionUpdate) {
  auto a = patch("/cli/applications/web/deployments/main/protection", {{"mode", "token"}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["protection"]["mode"], "token");
  EXPECT_EQ(a.body["accessGateToken"].get<std::string>().rfind("zvg_", 0), 0u);
  EXPECT_EQ(patch("/cli/applications/web/deployments/main/protection", {{"mode", "basic_auth"}}).status, 400);
  EXPECT_EQ(patch("/cli/applications/web/deployments/main/protection", {{"mode", "open"}}).status, 400);
  auto b = patch("/cli/applications/web/deployments/main/protection",
                 {{"mode", "basic_auth"}, {"username", "u"}, {"password", "p"}});
  EXPECT_EQ(b.body["accessGateToken"], "");
  EXPECT_TRUE(b.body["protection"]["hasCredential"].get<bool>());
}

TEST_F(ServerTest, InheritAnswersWithTheApplicationsDefault) {
  for (auto [app, want] : std::vector<std::pair<std::string, std::string>>{
           {"web", "none"}, {"api?org=ada", "basic_auth"}, {"api?org=acme", "zarvo_auth"}}) {
    const auto q = app.find('?');
    const std::string path = q == std::string::npos
                                 ? app + "/deployments/main/protection"
                                 : app.substr(0, q) + "/deployments/main/protection" + app.substr(q);
    auto a = patch("/cli/applications/" + path, {{"mode", "inherit"}});
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.body["protection"]["mode"], want) << app;
    EXPECT_EQ(a.body["accessGateToken"], "") << app;
  }
  EXPECT_EQ(patch("/cli/applications/api/deployments/main/protection?org=ada", {{"mode", "inherit"}})
                .body["protection"]["hasCredential"],
            true);
}

TEST_F(ServerTest, StopReturnsRevisionsToBuilt) {
  auto s = post("/cli/applications/web/deployments/main/stop");
  ASSERT_EQ(s.status, 200) << s.raw;
  ASSERT_EQ(s.body["revisions"].size(), 1u);
  EXPECT_EQ(s.body["revisions"][0]["sequence"], 2);
  auto rev = get("/cli/applications/web/deployments/rev_web0002");
  EXPECT_EQ(rev.body["status"], "built");
  EXPECT_FALSE(rev.body["running"].get<bool>());
  EXPECT_EQ(post("/cli/applications/web/deployments/main/stop").body["revisions"].size(), 0u);
  EXPECT_EQ(post("/cli/applications/web/deployments/nope/stop").status, 404);
}

TEST_F(ServerTest, ServicesAndEngines) {
  auto e = get("/cli/service-engines");
  ASSERT_EQ(e.status, 200);
  EXPECT_EQ(e.body["engines"][0]["engine"], "postgres:17");
  auto live = get("/cli/services");
  for (const auto& s : live.body["services"]) EXPECT_TRUE(s["retiredAt"].is_null());
  auto retired = get("/cli/services?retired=true");
  ASSERT_EQ(retired.body["services"].size(), 1u);
  EXPECT_FALSE(retired.body["services"][0]["retiredAt"].is_null());
  EXPECT_EQ(get("/cli/services?org=acme").body["services"].size(), 3u);

  auto refused = del("/cli/services/pg-main");
  EXPECT_EQ(refused.status, 409);
  auto destroyed = del("/cli/services/pg-main?force=true");
  ASSERT_EQ(destroyed.status, 200);
  EXPECT_EQ(destroyed.body["applications"], json({"web"}));
  auto restored = post("/cli/services/pg-main/restore");
  ASSERT_EQ(restored.status, 200) << restored.raw;
  EXPECT_TRUE(restored.body["restored"].get<bool>());
  EXPECT_EQ(restored.body["applications"], json({"web"}));

  auto created = post("/cli/services", {{"engine", "redis:7"}, {"organization", "ada"}, {"slug", "jobs"}});
  ASSERT_EQ(created.status, 201) << created.raw;
  auto bound = post("/cli/services/jobs/bindings", {{"application", "blog"}});
  ASSERT_EQ(bound.status, 201) << bound.raw;
  EXPECT_EQ(bound.body["injectedKeys"], json({"JOBS_REDIS_URL"}));
  EXPECT_EQ(post("/cli/services/jobs/bindings", {{"application", "blog"}}).status, 409);
  EXPECT_EQ(del("/cli/services/jobs/bindings/blog").body["unbound"], true);
  EXPECT_EQ(del("/cli/services/jobs/bindings/blog").status, 404);
  EXPECT_EQ(post("/cli/services", {{"engine", "nosql:1"}, {"organization", "ada"}, {"slug", "x"}}).status,
            400);
}

TEST_F(ServerTest, AServiceWithoutAnEngineGetsTheFirstDefaultOne) {
  auto created = post("/cli/services", {{"engine", ""}, {"organization", "ada"}, {"slug", "pg1"}});
  ASSERT_EQ(created.status, 201) << created.raw;
  EXPECT_EQ(created.body["engine"], "postgres:17");
  EXPECT_EQ(get("/cli/services/pg1").body["engine"], "postgres:17");
}

TEST_F(ServerTest, TokenScopeIsChecked) {
  struct Case {
    json body;
    int status;
  } cases[] = {
      {{{"label", "a"}}, 400},
      {{{"label", "a"}, {"unscoped", true}, {"organization", "ada"}}, 400},
      {{{"label", "a"}, {"organization", "ada"}, {"application", "web"}}, 201},
      {{{"label", "a"}, {"organization", "nope"}}, 404},
      {{{"label", "a"}, {"unscoped", true}, {"ttl_days", -3}}, 400},
      {{{"label", "a"}, {"unscoped", true}, {"ttl_days", 30}}, 201},
  };
  for (const auto& c : cases) EXPECT_EQ(post("/cli/tokens", c.body).status, c.status) << c.body.dump();
}

TEST_F(ServerTest, ScopedTokenSeesOnlyItsScope) {
  auto minted = post("/cli/tokens", {{"label", "ci"}, {"organization", "acme"}});
  ASSERT_EQ(minted.status, 201);
  std::string t = minted.body["token"];
  EXPECT_EQ(get("/cli/organizations", t).body["organizations"].size(), 1u);
  EXPECT_EQ(get("/cli/applications/api", t).body["organization"], "acme");
  EXPECT_EQ(get("/cli/applications/web?org=ada", t).status, 403);
  EXPECT_EQ(get("/cli/tokens", t).status, 403);
}

TEST_F(ServerTest, SeededTokensListed) {
  auto a = get("/cli/tokens");
  ASSERT_EQ(a.status, 200);
  EXPECT_GE(a.body["tokens"].size(), 5u);
  for (const auto& t : a.body["tokens"]) EXPECT_FALSE(t.contains("token"));
}

// A route it does not serve is an operation it lacks: 404 without `error`,
// so that zv tells the user the platform is too old.
TEST_F(ServerTest, NoRouteIs404WithoutError) {
  struct Case {
    const char* method;
    const char* path;
  } cases[] = {
      {"GET", "/cli/nothing-here"},
      {"GET", "/cli"},
      {"DELETE", "/cli/me"},
      {"GET", "/cli/applications/web/bogus"},
      {"GET", "/cli/applications/nope/bogus"},
      {"GET", "/cli/applications/web/deployments/rev_web0002/cancel"},
      {"POST", "/cli/tokens/tok_x/y"},
      {"PUT", "/cli/organizations"},
      {"GET", "/_admin/nothing"},
      {"GET", "/nothing"},
      {"POST", "/applications/web/bundle/more"},
  };
  for (const auto& c : cases) {
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers = auth();
    auto a = answer(client->send(req));
    EXPECT_EQ(a.status, 404) << c.method << " " << c.path;
    EXPECT_TRUE(a.body.is_discarded() || !a.body.contains("error"))
        << c.method << " " << c.path << ": " << a.raw;
  }
  // Without a token too: the route is unknown before anyone is asked for one.
  auto r = client->Get("/cli/nothing-here");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->get_header_value("X-Zv-Contract-Version"), "2026-12-01");
}

// Without Content-Length (nor chunked coding) a request has no body; it is
// answered at once instead of waiting for the client to close.
TEST_F(ServerTest, RequestWithoutContentLengthIsAnsweredAsEmpty) {
  struct Case {
    const char* name;
    std::string head;
    int status;
  } cases[] = {
      {"POST stop", "POST /cli/applications/web/deployments/main/stop HTTP/1.1", 200},
      {"DELETE unknown token", "DELETE /cli/tokens/tok_nope HTTP/1.1", 404},
      {"POST device", "POST /cli/auth/device HTTP/1.1", 400},
      {"PATCH protection", "PATCH /cli/applications/web/deployments/main/protection HTTP/1.1", 400},
      {"POST upload", "POST /applications/web/bundle HTTP/1.1", 400},
      {"POST unknown route", "POST /cli/nothing-here HTTP/1.1", 404},
  };
  for (const auto& c : cases) {
    std::string answer = rawExchange(c.head + "\r\nHost: localhost\r\nAuthorization: Bearer " + token +
                                         "\r\nContent-Type: application/json\r\n\r\n",
                                     std::chrono::seconds(5));
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.name << ": " << answer;
  }
}

class DeviceTest : public PlatformTest {
 protected:
  Options options() override {
    auto o = PlatformTest::options();
    o.deviceInterval = 1;
    return o;
  }
  Answer poll(const std::string& code) {
    return answer(client->Post("/cli/auth/token", json{{"device_code", code}}.dump(), "application/json"));
  }
  Answer begin() {
    return answer(client->Post("/cli/auth/device", json{{"client", "zv"}, {"host", "laptop"}}.dump(),
                               "application/json"));
  }
};

TEST_F(DeviceTest, ApprovedCodeGivesAWorkingTokenOnce) {
  auto s = begin();
  ASSERT_EQ(s.status, 200);
  EXPECT_EQ(s.body["interval"], 1);
  EXPECT_EQ(s.body["verification_uri"], url + "/device");
  std::string code = s.body["device_code"], user = s.body["user_code"];
  auto p = poll(code);
  EXPECT_EQ(p.status, 400);
  EXPECT_EQ(p.body["status"], "pending");
  // Approve through the page, as a person would.
  auto page =
      client->Post("/device", "user_code=" + user + "&action=approve", "application/x-www-form-urlencoded");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("Approved"), std::string::npos);
  auto t = poll(code);
  ASSERT_EQ(t.status, 200) << t.raw;
  EXPECT_EQ(t.body["label"], "zv on laptop");
  EXPECT_EQ(get("/cli/me", t.body["token"]).status, 200);
  auto again = poll(code);
  EXPECT_EQ(again.status, 400);
  EXPECT_FALSE(again.body.contains("status"));
}

TEST_F(DeviceTest, DeniedAndUnknown) {
  auto s = begin();
  ASSERT_TRUE(server->DecideDevice(s.body["user_code"], false).ok());
  EXPECT_EQ(poll(s.body["device_code"]).body["status"], "denied");
  auto u = poll("nope");
  EXPECT_EQ(u.status, 400);
  EXPECT_FALSE(u.body.contains("status"));
  EXPECT_FALSE(server->DecideDevice("ZZZZ-ZZZZ", true).ok());
}

TEST_F(DeviceTest, TheAdminRouteLetsACodeRunOut) {
  auto s = begin();
  EXPECT_EQ(poll(s.body["device_code"]).body["status"], "pending");
  auto expire = [&](const std::string& user) {
    auto r = client->Post("/_admin/device", json{{"user_code", user}, {"expire", true}}.dump(),
                          "application/json");
    return r ? r->status : -1;
  };
  EXPECT_EQ(expire(s.body["user_code"]), 200);
  EXPECT_EQ(poll(s.body["device_code"]).body["status"], "expired");
  EXPECT_EQ(expire(s.body["user_code"]), 200) << "an expired code is still waiting, so it may run out again";
  EXPECT_EQ(expire("ZZZZ-ZZZZ"), 404);
  EXPECT_FALSE(server->DecideDevice(s.body["user_code"], true).ok()) << "an expired code cannot be approved";
}

TEST_F(DeviceTest, ApprovalPageEscapesTheCode) {
  auto page = client->Get("/device?user_code=%3Cscript%3E");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body.find("<script>"), std::string::npos);
  EXPECT_NE(page->body.find("&lt;script&gt;"), std::string::npos);
}

class ExpiringDeviceTest : public DeviceTest {
 protected:
  Options options() override {
    auto o = DeviceTest::options();
    o.deviceExpiresIn = 0;
    return o;
  }
};

TEST_F(ExpiringDeviceTest, ExpiredCode) {
  auto s = begin();
  EXPECT_EQ(poll(s.body["device_code"]).body["status"], "expired");
}

class StateFileTest : public PlatformTest {
 protected:
  Options options() override {
    auto o = PlatformTest::options();
    o.statePath = (dir / "state.json").string();
    return o;
  }
};

TEST_F(StateFileTest, SavedAndReloaded) {
  ASSERT_EQ(post("/cli/applications", {{"slug", "kept"}, {"name", "Kept"}, {"organization", "ada"}}).status,
            201);
  std::string old = token;
  server->Stop();
  std::string saved = readFile(dir / "state.json");
  EXPECT_NE(saved.find("\"kept\""), std::string::npos);
  EXPECT_EQ(saved.find(old), std::string::npos) << "token text must not be saved";
  for (const auto& e : std::filesystem::directory_iterator(dir))
    EXPECT_FALSE(e.path().filename().string().starts_with("state.json.tmp")) << e.path();
  start(options());
  EXPECT_EQ(get("/cli/applications/kept").status, 200);
  EXPECT_EQ(get("/cli/me", old).status, 401);
}

TEST_F(StateFileTest, UnreadableStateStopsTheStart) {
  server->Stop();
  writeFile(dir / "state.json", "{not json");
  Server s(options());
  auto u = s.Start();
  ASSERT_FALSE(u.ok());
  EXPECT_NE(u.error().message().find("state.json"), std::string::npos) << u.error().message();
}

TEST_F(ServerTest, StoppedThenStartedRevisionComesBackWithEndpoints) {
  ASSERT_EQ(post("/cli/applications/web/deployments/main/stop").status, 200);
  auto a = post("/cli/applications/web/deployments/main/activate");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["id"], "rev_web0002");
  auto frames = stream("/cli/applications/web/deployments/rev_web0002/progress");
  std::vector<std::string> statuses;
  bool endpoints = false;
  for (const auto& f : frames) {
    if (f.contains("status")) statuses.push_back(f["status"]);
    endpoints = endpoints || f.contains("endpoints");
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"built", "deploying", "running"}));
  EXPECT_TRUE(endpoints);
  EXPECT_EQ(post("/cli/applications/web/deployments/main/activate").status, 409);
}

class InstallTest : public PlatformTest {
 protected:
  Options options() override {
    auto o = PlatformTest::options();
    writeFile(dir / "zv_1.4.2_linux_amd64.tar.gz", std::string(200000, 'z'));
    o.releases.push_back(
        {"stable", "1.4.2", "linux", "amd64", (dir / "zv_1.4.2_linux_amd64.tar.gz").string()});
    return o;
  }
};

TEST_F(InstallTest, ManifestAndArchive) {
  auto m = answer(client->Get("/install/stable.json"));
  ASSERT_EQ(m.status, 200);
  EXPECT_EQ(m.body["version"], "1.4.2");
  const auto& art = m.body["artifacts"][0];
  EXPECT_EQ(art["file"], "zv_1.4.2_linux_amd64.tar.gz");
  EXPECT_EQ(art["size"], 200000);
  std::string sum = shell("printf %s \"$(head -c 200000 /dev/zero | tr '\\0' z)\" | sha256sum | cut -c1-64");
  EXPECT_EQ(art["sha256"].get<std::string>() + "\n", sum);
  std::string fileUrl = art["url"];
  auto f = client->Get(fileUrl.substr(url.size()));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->body, std::string(200000, 'z'));
  auto dev = answer(client->Get("/install/dev.json"));
  EXPECT_EQ(dev.status, 404);
  EXPECT_TRUE(dev.body.contains("error"));
}

TEST_F(InstallTest, MissingReleaseFileStopsTheStart) {
  auto o = options();
  o.releases.push_back({"dev", "1.4.3", "linux", "arm64", (dir / "missing.tar.gz").string()});
  Server s(o);
  auto u = s.Start();
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().message(), "release \"" + (dir / "missing.tar.gz").string() + "\": open " +
                                     (dir / "missing.tar.gz").string() + ": no such file or directory");
}

TEST(ParseRelease, Forms) {
  auto r = ParseRelease("dev:1.4.3-snapshot-abc:windows/amd64:/tmp/a:b.zip");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->os, "windows");
  EXPECT_EQ(r->path, "/tmp/a:b.zip");
  EXPECT_FALSE(ParseRelease("stable:1.0:linux").ok());
  EXPECT_FALSE(ParseRelease("stable:1.0:linux:/x").ok());
}

}  // namespace
}  // namespace devplatform::testing

namespace devplatform::testing {
namespace {

using nlohmann::json;

class RecordTest : public PlatformTest {};

TEST_F(RecordTest, RequestsAreRecordedWithoutSecrets) {
  server->AddFault({"unavailable", "/cli/organizations", "", 0, 1, 0, 0, 0});
  ASSERT_EQ(get("/cli/me").status, 200);
  ASSERT_EQ(get("/cli/organizations").status, 503);
  ASSERT_EQ(get("/cli/applications/we%2Fb?org=ada").status, 404);
  ASSERT_EQ(post("/cli/applications", {{"slug", "new"}, {"organization", "ada"}}).status, 201);
  ASSERT_EQ(get("/cli/me", "zvt_unknown").status, 401);
  ASSERT_EQ(answer(client->Get("/_admin/faults")).status, 200);  // admin routes are not recorded
  auto got = server->Requests();
  ASSERT_EQ(got.size(), 5u);
  struct Want {
    const char* method;
    const char* target;
    const char* tokenLabel;
    const char* fault;
  } want[] = {
      {"GET", "/cli/me", "devplatform", ""},
      {"GET", "/cli/organizations", "devplatform", "unavailable"},
      {"GET", "/cli/applications/we%2Fb?org=ada", "devplatform", ""},
      {"POST", "/cli/applications", "devplatform", ""},
      {"GET", "/cli/me", "", ""},
  };
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].method, want[i].method) << i;
    EXPECT_EQ(got[i].target, want[i].target) << i;
    EXPECT_EQ(got[i].tokenLabel, want[i].tokenLabel) << i;
    EXPECT_EQ(got[i].fault, want[i].fault) << i;
  }
  EXPECT_EQ(got[3].contentType, "application/json");
  EXPECT_EQ(got[3].contentLength,
            std::to_string(json({{"slug", "new"}, {"organization", "ada"}}).dump().size()));

  // The same through the admin route, which never shows a token's text.
  auto listed = answer(client->Get("/_admin/requests"));
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(listed.body["requests"].size(), 5u);
  EXPECT_EQ(listed.body["requests"][2]["target"], "/cli/applications/we%2Fb?org=ada");
  EXPECT_EQ(listed.raw.find(token), std::string::npos);
  EXPECT_EQ(answer(client->Delete("/_admin/requests")).status, 200);
  EXPECT_TRUE(server->Requests().empty());
  server->ClearRequests();
  EXPECT_TRUE(server->Requests().empty());
}

TEST_F(RecordTest, StateIsReadableThroughTheAdminRoute) {
  ASSERT_EQ(post("/cli/applications", {{"slug", "fresh"}, {"name", "Fresh"}, {"organization", "ada"}}).status,
            201);
  auto st = answer(client->Get("/_admin/state"));
  ASSERT_EQ(st.status, 200);
  bool found = false;
  for (const auto& a : st.body["applications"])
    if (a["slug"] == "fresh") {
      found = true;
      EXPECT_EQ(a["name"], "Fresh");
      EXPECT_EQ(a["organization"], "ada");
    }
  EXPECT_TRUE(found) << st.raw.substr(0, 400);
  EXPECT_EQ(st.raw.find(token), std::string::npos) << "the state holds token hashes, never texts";
}

}  // namespace
}  // namespace devplatform::testing
