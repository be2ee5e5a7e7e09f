// Uploads built with tar, gzip and curl -F, independently of the zv client.
#include <thread>

#include "tools/devplatform/state.h"
#include "tools/devplatform/test_support.h"

namespace devplatform::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const char* const kCompose = R"(name: shop
services:
  web:
    build:
      context: ./web
      secrets:
        - npm_token
    ports:
      - "80"
  db:
    image: postgres:17
    ports:
      - "5432:5432"
    secrets:
      - db_password
      - outside
secrets:
  npm_token:
    environment: NPM_TOKEN
  db_password:
    file: ./db_password.txt
  outside:
    external: true
)";

class UploadTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    writeFile(dir / "auth.txt", "Authorization: Bearer " + token + "\n");
    writeFile(dir / "npm_token", "s3cr3t-npm");
    writeFile(dir / "db_password", "s3cr3t-db");
  }

  // Packs a directory with a few files into NAME.tar.gz; returns the tar's SHA-256.
  std::string pack(const std::string& name, size_t randomBytes = 0) {
    fs::path src = dir / "src" / name;
    writeFile(src / "Dockerfile", "FROM alpine:3.20\nCOPY . /app\n");
    writeFile(src / "main.txt", "hello from " + name + "\n");
    std::string cmd = "cd " + dir.string() + " && ";
    if (randomBytes > 0)
      cmd += "head -c " + std::to_string(randomBytes) + " /dev/urandom > src/" + name + "/blob.bin && ";
    cmd += "tar -cf " + name + ".tar -C src/" + name + " . && gzip -n -c " + name + ".tar > " + name +
           ".tar.gz && sha256sum " + name + ".tar | cut -c1-64";
    int rc = 0;
    std::string out = shell(cmd, &rc);
    EXPECT_EQ(rc, 0) << cmd;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  json manifest(const std::string& webSha, const std::string& deployment = "main", bool force = false) {
    json m = {{"client", "zv"},
              {"deployment", deployment},
              {"contexts", json::array({{{"service", "web"}, {"contextSha256", webSha}, {"dockerfile", "Dockerfile"}}})}};
    if (force) m["force"] = true;
    return m;
  }

  // Sends the parts with curl -F; returns the status and the answer.
  Answer upload(const json& man, const std::string& compose, const std::vector<std::string>& parts,
                const std::string& app = "web", const std::string& query = "") {
    writeFile(dir / "manifest.json", man.dump());
    writeFile(dir / "compose.yaml", compose);
    std::string cmd = "cd " + dir.string() + " && curl -s -S -o answer.json -w '%{http_code}' -H @auth.txt" +
                      " -F 'manifest=@manifest.json;type=application/json'" +
                      " -F 'compose=@compose.yaml;type=text/yaml'";
    for (const auto& p : parts) cmd += " -F '" + p + "'";
    cmd += " '" + url + "/applications/" + app + "/bundle" + query + "'";
    Answer a;
    a.status = std::atoi(shell(cmd).c_str());
    a.raw = readFile(dir / "answer.json");
    a.body = json::parse(a.raw, nullptr, false);
    return a;
  }

  std::vector<std::string> goodParts() {
    return {"context:web=@web.tar.gz;type=application/gzip",
            "secret:web:npm_token=@npm_token;type=application/octet-stream",
            "secret:db:db_password=@db_password;type=application/octet-stream"};
  }

  std::string statusOf(const std::string& id) {
    return get("/cli/applications/web/deployments/" + id)["status"];
  }
  json get(const std::string& path) { return PlatformTest::get(path).body; }
};

// Steps long enough that a stream joined right after the answer (curl's exit,
// a new connection; slow under sanitizers) still finds the revision pending.
class PacedUploadTest : public UploadTest {
 protected:
  Options options() override {
    auto o = UploadTest::options();
    o.step = std::chrono::milliseconds(200);
    return o;
  }
};

TEST_F(PacedUploadTest, AcceptsAnUploadAssembledWithCurl) {
  std::string sha = pack("web");
  auto a = upload(manifest(sha), kCompose, goodParts());
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(a.body["status"], "pending");
  EXPECT_EQ(a.body["sequence"], 4);
  EXPECT_EQ(a.body["url"], url + "/apps/ada/web/revisions/4");
  EXPECT_EQ(a.body["digest"].get<std::string>().rfind("sha256:", 0), 0u);
  std::string id = a.body["id"];

  auto frames = stream("/cli/applications/web/deployments/" + id + "/progress");
  std::vector<std::string> statuses;
  bool sawLine = false;
  json endpoints;
  for (const auto& f : frames) {
    if (f.contains("status")) statuses.push_back(f["status"]);
    if (f.contains("line")) sawLine = sawLine || f["service"] == "web";
    if (f.contains("endpoints")) endpoints = f["endpoints"];
  }
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back()["end"], "Deployment #4 of web/main is running.");
  EXPECT_EQ(statuses, (std::vector<std::string>{"pending", "building", "built", "deploying", "running"}));
  EXPECT_TRUE(sawLine);
  ASSERT_EQ(endpoints.size(), 2u);
  EXPECT_EQ(endpoints[0]["service"], "db");
  EXPECT_EQ(endpoints[0]["port"], 5432);
  EXPECT_EQ(endpoints[1]["url"], "https://web--main--web.ada.zarvo.localhost");

  // A later join replays the outcome and ends at once.
  auto late = stream("/cli/applications/web/deployments/" + id + "/progress");
  ASSERT_GE(late.size(), 3u);
  EXPECT_EQ(late[late.size() - 2]["status"], "running");
  EXPECT_TRUE(late.back().contains("end"));

  auto app = get("/cli/applications/web");
  EXPECT_EQ(app["currentSequence"], 4);
}

TEST_F(UploadTest, DuplicateIsRefusedUnlessForced) {
  std::string sha = pack("web");
  auto first = upload(manifest(sha), kCompose, goodParts());
  ASSERT_EQ(first.status, 201) << first.raw;
  auto dup = upload(manifest(sha), kCompose, goodParts());
  ASSERT_EQ(dup.status, 409) << dup.raw;
  EXPECT_EQ(dup.body["id"], first.body["id"]);
  EXPECT_EQ(dup.body["sequence"], first.body["sequence"]);
  EXPECT_TRUE(dup.body["status"].is_string());
  EXPECT_EQ(dup.body["url"], first.body["url"]);
  EXPECT_TRUE(dup.body.contains("error"));
  auto forced = upload(manifest(sha, "main", true), kCompose, goodParts());
  ASSERT_EQ(forced.status, 201) << forced.raw;
  EXPECT_EQ(forced.body["sequence"], 5);
  // Another deployment name is not a duplicate.
  EXPECT_EQ(upload(manifest(sha, "preview"), kCompose, goodParts()).status, 201);
}

TEST_F(UploadTest, WrongDigestIsRefusedNamingThePart) {
  pack("web");
  std::string wrong(64, 'a');
  auto a = upload(manifest(wrong), kCompose, goodParts());
  ASSERT_EQ(a.status, 400) << a.raw;
  std::string msg = a.body["error"];
  EXPECT_NE(msg.find("part \"context:web\""), std::string::npos) << msg;
  EXPECT_NE(msg.find(wrong), std::string::npos) << msg;
}

TEST_F(UploadTest, CorruptedArchiveIsRefused) {
  std::string sha = pack("web", 100000);
  // Overwrite bytes in the middle of the deflate data.
  shell("cd " + dir.string() + " && printf 'XXXXXXXXXXXXXXXX' | dd of=web.tar.gz bs=1 seek=2000 conv=notrunc 2>/dev/null");
  auto a = upload(manifest(sha), kCompose, goodParts());
  ASSERT_EQ(a.status, 400) << a.raw;
  EXPECT_NE(a.body["error"].get<std::string>().find("context:web"), std::string::npos) << a.raw;
}

TEST_F(UploadTest, TruncatedArchiveIsRefused) {
  std::string sha = pack("web", 50000);
  shell("cd " + dir.string() + " && head -c 20000 web.tar.gz > cut.tar.gz && mv cut.tar.gz web.tar.gz");
  auto a = upload(manifest(sha), kCompose, goodParts());
  ASSERT_EQ(a.status, 400) << a.raw;
  EXPECT_EQ(a.body["error"], "part \"context:web\" is not valid gzip: the stream ends early");
}

TEST_F(UploadTest, StructuralRefusals) {
  std::string sha = pack("web");
  auto parts = goodParts();
  struct Case {
    const char* name;
    json manifest;
    std::string compose;
    std::vector<std::string> parts;
    std::string want;  // part of the error
  } cases[] = {
      {"secret missing", manifest(sha), kCompose, {parts[0], parts[2]}, "needs build secret \"npm_token\""},
      {"mounted secret missing", manifest(sha), kCompose, {parts[0], parts[1]}, "mounts secret \"db_password\""},
      {"unused secret", manifest(sha), kCompose,
       {parts[0], parts[1], parts[2], "secret:db:other=@npm_token;type=application/octet-stream"},
       "part \"secret:db:other\" is a secret the compose file does not use"},
      {"context not in manifest", manifest(sha), kCompose,
       {parts[0], parts[1], parts[2], "context:db=@web.tar.gz;type=application/gzip"},
       "part \"context:db\" is not named in the manifest"},
      {"manifest names a missing part", manifest(sha), kCompose, {parts[1], parts[2]},
       "which the upload does not have"},
      {"no context for a building service", json{{"client", "zv"}, {"contexts", nullptr}}, kCompose,
       {parts[1], parts[2]}, "service \"web\" has a build section"},
      {"unknown part", manifest(sha), kCompose, {parts[0], parts[1], parts[2], "junk=@npm_token"},
       "unexpected part \"junk\""},
      {"compose not YAML", manifest(sha), "services: [", parts, "part \"compose\""},
      {"bad digest text", manifest("ABC"), kCompose, parts, "is not 64 lowercase hexadecimal"},
      {"service not in compose",
       json{{"client", "zv"}, {"contexts", json::array({{{"service", "api"}, {"contextSha256", sha}}})}}, kCompose,
       parts, "service \"api\" is not in the compose file"},
  };
  for (const auto& c : cases) {
    auto a = upload(c.manifest, c.compose, c.parts);
    EXPECT_EQ(a.status, 400) << c.name << ": " << a.raw;
    std::string msg = a.body.value("error", std::string());
    EXPECT_NE(msg.find(c.want), std::string::npos) << c.name << ": " << a.raw;
  }
}

// A body written by hand the way the client writes it: a 60-hex boundary, two
// headers per part, names quoted with backslash escapes, an exact length.
TEST_F(UploadTest, HandWrittenBodyWithEscapedNames) {
  std::string sha = pack("web");
  const std::string compose = "services:\n  \"we\\\"b\":\n    build: .\n";
  json man = {{"client", "zv"},
              {"contexts", json::array({{{"service", "we\"b"}, {"contextSha256", sha}, {"dockerfile", "Dockerfile"}}})}};
  const std::string boundary(60, 'a');
  std::string body;
  auto part = [&](const std::string& quotedName, const std::string& quotedFile, const std::string& type,
                  const std::string& content) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + quotedName + "\"; filename=\"" + quotedFile + "\"\r\n";
    body += "Content-Type: " + type + "\r\n\r\n";
    body += content + "\r\n";
  };
  part("manifest", "manifest.json", "application/json", man.dump());
  part("compose", "compose.yaml", "text/yaml", compose);
  part("context:we\\\"b", "we\\\"b.tar.gz", "application/gzip", readFile(dir / "web.tar.gz"));
  body += "--" + boundary + "--\r\n";
  auto r = client->Post("/applications/web/bundle", auth(), body, "multipart/form-data; boundary=" + boundary);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201) << r->body;
}

// The slug is one escaped path segment: "a%2Fb" names the application "a/b".
TEST_F(UploadTest, EscapedSlashInTheSlugReachesTheUploadRoute) {
  std::string sha = pack("web");
  auto a = upload(manifest(sha), kCompose, goodParts(), "a%2Fb");
  EXPECT_EQ(a.status, 404) << a.raw;
  EXPECT_EQ(a.body["error"], "application \"a/b\" not found") << a.raw;
}

class SlashSlugUploadTest : public UploadTest {
 protected:
  Options options() override {
    auto o = UploadTest::options();
    State st = Seed("zvt_unused");
    Application app;
    app.slug = "a/b";
    app.name = "A slash B";
    app.organization = "ada";
    st.applications.push_back(app);
    o.statePath = (dir / "state.json").string();
    writeFile(o.statePath, ToJSON(st).dump());
    return o;
  }
};

TEST_F(SlashSlugUploadTest, ApplicationWithASlashInItsSlugTakesTheUpload) {
  std::string sha = pack("web");
  auto a = upload(manifest(sha), kCompose, goodParts(), "a%2Fb");
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(a.body["sequence"], 1);
  EXPECT_EQ(PlatformTest::get("/cli/applications/a%2Fb").body["currentSequence"], nullptr);
  EXPECT_EQ(PlatformTest::get("/cli/applications/a%2Fb/deployments/" + a.body["id"].get<std::string>()).status, 200);
}

TEST_F(UploadTest, NotMultipartIsRefused) {
  auto r = client->Post("/applications/web/bundle", auth(), "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_NE(r->body.find("multipart/form-data"), std::string::npos);
}

TEST_F(UploadTest, SpentCreditRefusesUpload) {
  std::string sha = pack("web");
  auto a = upload(manifest(sha), kCompose, goodParts(), "api", "?org=acme");
  ASSERT_EQ(a.status, 402) << a.raw;
  EXPECT_EQ(a.body["billingUrl"], url + "/billing/acme");
  EXPECT_EQ(a.body["balanceCents"], 0);
}

TEST_F(UploadTest, LargeArchiveStreams) {
  std::string sha = pack("web", 48u << 20);
  auto a = upload(manifest(sha), kCompose, goodParts());
  EXPECT_EQ(a.status, 201) << a.raw;
}

TEST_F(UploadTest, ImagesAndAdditionalContexts) {
  std::string sha = pack("web");
  std::string base = pack("base");
  std::string img = pack("img");
  json m = manifest(sha);
  m["contexts"][0]["additionalContexts"] = json::array({{{"name", "base"}, {"contextSha256", base}}});
  m["images"] = json::array({{{"service", "db"}, {"image", "postgres:17"}, {"contextSha256", img}}});
  m["partial"] = true;
  auto parts = goodParts();
  parts.push_back("additional-context:web:base=@base.tar.gz;type=application/gzip");
  parts.push_back("image:" + img + "=@img.tar.gz;filename=" + img + ".tar.gz;type=application/gzip");
  auto a = upload(m, kCompose, parts);
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_NE(a.body["warning"].get<std::string>().find("only some services"), std::string::npos);
}

TEST_F(UploadTest, FaultOnTheUploadRoute) {
  std::string sha = pack("web");
  server->AddFault({"unavailable", "/applications/*/bundle", "POST", 0, 1, 0, 12, 0});
  auto a = upload(manifest(sha), kCompose, goodParts());
  EXPECT_EQ(a.status, 503) << a.raw;
  EXPECT_EQ(upload(manifest(sha), kCompose, goodParts()).status, 201);
  EXPECT_EQ(PlatformTest::get("/cli/me").status, 200);
}

TEST_F(UploadTest, AnswerWithoutURLWhenTheComposeFileAsks) {
  std::string sha = pack("web");
  auto a = upload(manifest(sha), std::string(kCompose) + "x-devplatform-no-url: true\n", goodParts());
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_FALSE(a.body.contains("url")) << a.raw;
  EXPECT_EQ(a.body["status"], "pending");
  auto b = upload(manifest(sha), std::string(kCompose) + "x-devplatform-no-url: false\n", goodParts());
  ASSERT_EQ(b.status, 201) << b.raw;
  EXPECT_TRUE(b.body.contains("url")) << b.raw;
}

TEST_F(UploadTest, SimulatedBuildFailure) {
  std::string sha = pack("web");
  auto a = upload(manifest(sha), std::string(kCompose) + "x-devplatform-fail: build\n", goodParts());
  ASSERT_EQ(a.status, 201) << a.raw;
  std::string id = a.body["id"];
  auto frames = stream("/cli/applications/web/deployments/" + id + "/progress");
  bool sawFailure = false;
  for (const auto& f : frames) sawFailure = sawFailure || f.contains("failure");
  EXPECT_TRUE(sawFailure);
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(frames.back()["end"].get<std::string>().find("failed"), std::string::npos);
  auto rev = get("/cli/applications/web/deployments/" + id);
  EXPECT_EQ(rev["status"], "failed");
  EXPECT_FALSE(rev["statusReason"].get<std::string>().empty());
  EXPECT_EQ(rev["failure"]["url"].get<std::string>().rfind(url + "/failures/", 0), 0u);
}

class SlowUploadTest : public UploadTest {
 protected:
  Options options() override {
    auto o = UploadTest::options();
    o.step = std::chrono::milliseconds(400);
    return o;
  }
  void waitFor(const std::string& id, const std::string& status) {
    for (int i = 0; i < 200 && statusOf(id) != status; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(statusOf(id), status);
  }
};

TEST_F(SlowUploadTest, CancelAndDetachRules) {
  std::string sha = pack("web");
  auto a = upload(manifest(sha), kCompose, goodParts());
  ASSERT_EQ(a.status, 201);
  std::string id = a.body["id"];
  const std::string path = "/cli/applications/web/deployments/" + id;
  auto d = post(path + "/detach");
  ASSERT_EQ(d.status, 200);
  EXPECT_TRUE(d.body["detached"].get<bool>());
  auto c = post(path + "/cancel");
  ASSERT_EQ(c.status, 200) << c.raw;
  EXPECT_EQ(c.body["status"], "cancelled");
  EXPECT_EQ(c.body["sequence"], 4);
  auto again = post(path + "/cancel");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body["status"], "cancelled");
  EXPECT_FALSE(again.body.contains("id"));
  EXPECT_EQ(post(path + "/detach").status, 409);

  // Once the rollout runs it is too late to cancel.
  auto b = upload(manifest(sha, "main", true), kCompose, goodParts());
  ASSERT_EQ(b.status, 201) << b.raw;
  std::string id2 = b.body["id"];
  waitFor(id2, "deploying");
  auto late = post("/cli/applications/web/deployments/" + id2 + "/cancel");
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body["status"], "deploying");
  EXPECT_TRUE(late.body.contains("error"));
}

TEST_F(SlowUploadTest, ForcedUploadSupersedesOneInFlight) {
  std::string sha = pack("web");
  auto a = upload(manifest(sha), kCompose, goodParts());
  ASSERT_EQ(a.status, 201);
  auto b = upload(manifest(sha, "main", true), kCompose, goodParts());
  ASSERT_EQ(b.status, 201);
  EXPECT_EQ(statusOf(a.body["id"]), "cancelled");
}

TEST_F(SlowUploadTest, PingsKeepAnIdleStreamAlive) {
  // A stopped revision is not moving: its stream only pings.
  ASSERT_EQ(post("/cli/applications/web/deployments/main/stop").status, 200);
  auto frames = stream("/cli/applications/web/deployments/rev_web0002/progress", 3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]["status"], "built");
  EXPECT_EQ(frames[1]["ping"], true);
  EXPECT_EQ(frames[2]["ping"], true);
}

TEST_F(UploadTest, LogStreamTailsAndEndsWhenStopped) {
  std::vector<json> frames;
  std::thread reader([&] { frames = stream("/cli/applications/web/services/web/logs?tail=3"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_EQ(post("/cli/applications/web/deployments/main/stop").status, 200);
  reader.join();
  ASSERT_GE(frames.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(frames[i].contains("line"));
  EXPECT_EQ(frames.back()["end"], "The web service stopped.");
  EXPECT_EQ(PlatformTest::get("/cli/applications/web/services/nope/logs?tail=0").status, 404);
}

}  // namespace
}  // namespace devplatform::testing
