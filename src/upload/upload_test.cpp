// The upload against two servers: a recorder that keeps the raw request (for
// the request's exact form) and the dev platform, which checks every body on
// its own (manifest against parts, digests of the decompressed archives).
#include "upload/upload.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/http_errors.h"
#include "bundle/pack.h"
#include "tests/support/process.h"
#include "tools/devplatform/devplatform.h"
#include "tools/devplatform/state.h"

namespace zv::upload {
namespace {

// A scratch directory per test (removed afterwards) and a file writer.
class ScratchTest : public ::testing::Test {
 protected:
  std::string writeFile(const std::string& rel, const std::string& text) { return tmp.write(rel, text); }

  zvtest::TempDir tmp;
  const std::filesystem::path dir{tmp.path()};
};

std::string readFile(const std::string& path) { return zvtest::TempDir().read(path).value_or(""); }
using zvclient::client::APIError;

// Keeps every request it gets, raw, and answers with a fixed status and body
// (a plain socket server: it sees the body exactly as sent, unparsed).
class Recorder {
 public:
  struct Seen {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;

    // Every value of a header field, in order.
    std::vector<std::string> values(std::string_view name) const {
      std::vector<std::string> out;
      for (const auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) out.push_back(v);
      return out;
    }
    std::string header(std::string_view name) const {
      auto v = values(name);
      return v.empty() ? std::string("<none>") : v.front();
    }
  };

  Recorder() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Recorder() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    answer_ = std::move(body);
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The answer's head and its first byte go out; the rest never comes.
  void stallAnswer() {
    std::lock_guard lock(mu_);
    stall_ = true;
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      handle(c);
      ::close(c);
    }
  }

  void handle(int c) {
    std::string in;
    char buf[65536];
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    Seen s;
    std::istringstream head(in.substr(0, end));
    std::string line;
    std::getline(head, line);
    std::istringstream first(line);
    first >> s.method >> s.target;
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      s.headers.emplace_back(line.substr(0, colon), value);
    }
    size_t want = std::strtoull(s.header("Content-Length").c_str(), nullptr, 10);
    s.body = in.substr(end + 4);
    while (s.body.size() < want) {
      ssize_t n = ::read(c, buf, std::min(sizeof buf, want - s.body.size()));
      if (n <= 0) break;
      s.body.append(buf, static_cast<size_t>(n));
    }
    std::string out;
    bool stall;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(s));
      out = "HTTP/1.1 " + std::to_string(status_) +
            " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(answer_.size()) +
            "\r\nConnection: close\r\n\r\n" + answer_;
      stall = stall_;
    }
    if (stall) out.resize(out.find("\r\n\r\n") + 5);
    for (size_t off = 0; off < out.size();) {
      ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
    while (stall && ::read(c, buf, sizeof buf) > 0) {
    }  // until the client gives up
  }

  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  int status_ = 201;
  bool stall_ = false;
  std::string answer_ = R"({"id":"rev_1","sequence":1,"status":"pending","digest":"d","url":"u"})";
  std::vector<Seen> seen_;
};

archive::ByteBuffer bytes(std::string_view s) {
  archive::ByteBuffer b;
  b.append(s);
  return b;
}

class UploadTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    transport = std::make_shared<base::http::Transport>();
  }

  zvclient::client::Client clientFor(const std::string& url, const std::string& token = "tok") {
    return zvclient::client::Client::New(url, token, transport);
  }

  // Packs a small directory; the tar digest is the platform's check.
  bundle::PackedContext pack(const std::string& name, const bundle::PackOptions& options = {}) {
    writeFile("src/" + name + "/Dockerfile", "FROM alpine:3.20\nCOPY . /app\n");
    writeFile("src/" + name + "/main.txt", "hello from " + name + "\n");
    auto p = bundle::packContext(base::Context::Background(), (dir / "src" / name).string(), {}, options);
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? std::move(p).value() : bundle::PackedContext{};
  }

  bundle::Context context(const std::string& service) {
    auto p = pack(service);
    bundle::Context c;
    c.Service = service;
    c.ContextDir = (dir / "src" / service).string();
    c.Dockerfile = "Dockerfile";
    c.SHA256 = p.digest;
    c.TarGz = std::move(p.archive);
    return c;
  }

  // An image archive on disk: (path, digest of its tar stream).
  std::pair<std::string, std::string> imageFile(const std::string& name) {
    auto p = pack("image-" + name);
    std::string path = writeFile(name + ".tar.gz", p.archive.str());
    return {path, p.digest};
  }

  std::shared_ptr<base::http::Transport> transport;
};

class PlatformUploadTest : public UploadTest {
 protected:
  void SetUp() override {
    UploadTest::SetUp();
    devplatform::Options o;
    o.step = std::chrono::milliseconds(20);
    o.ping = std::chrono::milliseconds(100);
    o.statePath = statePath = (dir / "platform-state.json").string();
    server = std::make_unique<devplatform::Server>(o);
    auto u = server->Start();
    ASSERT_TRUE(u.ok()) << u.error().message();
    url = *u;
  }
  void TearDown() override {
    transport.reset();  // closes kept-alive connections, which the server would wait out
    server->Stop();
    UploadTest::TearDown();
  }

  base::Result<Deployment> upload(const bundle::Bundle& b, const std::vector<ForwardedImage>& images = {},
                                  const std::string& deployment = "main", bool force = false,
                                  const ProgressFunc& progress = {}, const base::Context& ctx = {}) {
    return Bundle(ctx, clientFor(url, server->Token()), "web", deployment, "", b, images, force, progress);
  }

  // The revision the platform recorded for an accepted upload (from its saved state).
  devplatform::Revision recorded(const Deployment& d) {
    auto state = devplatform::LoadState(statePath);
    EXPECT_TRUE(state.ok() && state->has_value())
        << (state.ok() ? "no state saved" : state.error().message());
    if (!state.ok() || !state->has_value()) return {};
    for (const auto& app : (*state)->applications)
      for (const auto& r : app.revisions)
        if (r.id == d.ID) {
          EXPECT_EQ(app.slug, "web");
          EXPECT_EQ(r.sequence, d.Sequence);
          EXPECT_EQ(r.digest, d.Digest);
          return r;
        }
    ADD_FAILURE() << "the platform recorded no revision " << d.ID;
    return {};
  }

  std::unique_ptr<devplatform::Server> server;
  std::string url;
  std::string statePath;
};

using Names = std::vector<std::string>;

TEST_F(PlatformUploadTest, BundleWithoutContexts) {
  bundle::Bundle b;
  b.ComposeYAML = "services:\n  db:\n    image: postgres:17\n";
  auto d = upload(b, {}, "");
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->ID.rfind("rev_", 0), 0u);
  EXPECT_EQ(d->Sequence, 4);
  EXPECT_EQ(d->Status, "pending");
  EXPECT_EQ(d->URL, url + "/apps/ada/web/revisions/4");
  EXPECT_EQ(d->Digest.rfind("sha256:", 0), 0u);
  devplatform::Revision r = recorded(*d);
  EXPECT_EQ(r.deployment, "main");  // the platform's default when the manifest names none
  EXPECT_EQ(r.services, Names{"db"});
  EXPECT_EQ(r.built, Names{});
}

TEST_F(PlatformUploadTest, SeveralContexts) {
  bundle::Bundle b;
  b.ComposeYAML =
      "services:\n  api:\n    build:\n      context: ./api\n  web:\n    build:\n      context: ./web\n"
      "  db:\n    image: postgres:17\n";
  b.Contexts = {context("api"), context("web")};
  auto d = upload(b);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->Status, "pending");
  devplatform::Revision r = recorded(*d);
  EXPECT_EQ(r.deployment, "main");
  EXPECT_EQ(r.services, (Names{"api", "db", "web"}));
  EXPECT_EQ(r.built, (Names{"api", "web"}));
}

TEST_F(PlatformUploadTest, PartialBundleIsAcceptedWithAWarning) {
  bundle::Bundle b;
  b.Partial = true;
  b.ComposeYAML = "services:\n  web:\n    build:\n      context: ./web\n";
  b.Contexts = {context("web")};
  auto d = upload(b);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_NE(d->Warning.find("only some services"), std::string::npos) << d->Warning;
  EXPECT_EQ(recorded(*d).built, Names{"web"});
}

TEST_F(PlatformUploadTest, PackedAndImageAdditionalContexts) {
  bundle::Bundle b;
  b.ComposeYAML =
      "services:\n  web:\n    build:\n      context: ./web\n      additional_contexts:\n"
      "        base: ./base\n        node: docker-image://node:22\n        tools: docker-image://tools:1\n";
  bundle::Context web = context("web");
  auto base = pack("base");
  bundle::AdditionalContext packed;
  packed.Name = "base";
  packed.Local = true;
  packed.SHA256 = base.digest;
  packed.TarGz = std::move(base.archive);
  auto [nodePath, nodeDigest] = imageFile("node");
  bundle::AdditionalContext node;
  node.Name = "node";
  node.Kind = "image";
  node.SHA256 = nodeDigest;
  node.ImagePath = nodePath;
  node.Reference = "docker-image://node:22";
  bundle::AdditionalContext tools;
  tools.Name = "tools";
  tools.Reference = "docker-image://tools:1";
  web.AdditionalContexts = {packed, node, tools};
  b.Contexts = {web};
  auto d = upload(b);
  ASSERT_TRUE(d.ok()) << d.error().message();
  devplatform::Revision r = recorded(*d);
  EXPECT_EQ(r.services, Names{"web"});
  EXPECT_EQ(r.built, Names{"web"});
}

// Archives too large for memory are streamed from their files: the body is the
// one the same archives give from memory, and the platform takes it.
TEST_F(PlatformUploadTest, ArchivesInFilesAreStreamedFromThem) {
  bundle::PackOptions spill;
  spill.spillAbove = 16;
  spill.tempDir = (dir / "spill").string();
  std::filesystem::create_directories(spill.tempDir);
  bundle::Bundle inFiles;
  inFiles.ComposeYAML =
      "services:\n  web:\n    build:\n      context: ./web\n      additional_contexts:\n"
      "        base: ./base\n";
  bundle::Context web = context("web");
  auto webPacked = pack("web", spill);
  ASSERT_TRUE(webPacked.archive.inFile());
  web.TarGz = webPacked.archive;
  auto basePacked = pack("base", spill);
  ASSERT_TRUE(basePacked.archive.inFile());
  bundle::AdditionalContext base;
  base.Name = "base";
  base.Local = true;
  base.SHA256 = basePacked.digest;
  base.TarGz = basePacked.archive;
  web.AdditionalContexts = {base};
  inFiles.Contexts = {web};

  bundle::Bundle inMemory = inFiles;
  inMemory.Contexts[0].TarGz = bytes(webPacked.archive.view());
  inMemory.Contexts[0].AdditionalContexts[0].TarGz = bytes(basePacked.archive.view());
  auto manifestJSON = encodeManifest(newManifest(inFiles, {}, "main", false));
  ASSERT_TRUE(manifestJSON.ok());
  base::StringWriter fromFiles, fromMemory;
  ASSERT_TRUE(writeBody(fromFiles, "b", *manifestJSON, inFiles, {}).ok());
  ASSERT_TRUE(writeBody(fromMemory, "b", *manifestJSON, inMemory, {}).ok());
  EXPECT_EQ(fromFiles.str(), fromMemory.str());

  auto d = upload(inFiles);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(recorded(*d).built, Names{"web"});
}

TEST_F(PlatformUploadTest, BuildAndMountedSecretSharingAnID) {
  bundle::Bundle b;
  b.ComposeYAML =
      "services:\n"
      "  web:\n    build:\n      context: ./web\n      secrets:\n        - npm_token\n"
      "    secrets:\n      - npm_token\n      - api_key\n"
      "  db:\n    image: postgres:17\n    secrets:\n      - npm_token\n"
      "secrets:\n  npm_token:\n    environment: NPM_TOKEN\n  api_key:\n    file: ./api_key\n";
  bundle::Context web = context("web");
  web.Secrets = {{"npm_token", "s3cr3t-npm"}};
  b.Contexts = {web};
  b.MountSecrets = {
      {"db", "npm_token", "s3cr3t-npm"}, {"web", "api_key", "k"}, {"web", "npm_token", "s3cr3t-npm"}};
  auto d = upload(b);
  ASSERT_TRUE(d.ok()) << d.error().message();
  devplatform::Revision r = recorded(*d);
  EXPECT_EQ(r.services, (Names{"db", "web"}));
  EXPECT_EQ(r.built, Names{"web"});
}

TEST_F(PlatformUploadTest, ForwardedImagesSharingAnArchive) {
  bundle::Bundle b;
  b.ComposeYAML =
      "services:\n  cache:\n    image: ghcr.io/acme/redis:7\n  queue:\n    image: ghcr.io/acme/redis:7\n"
      "  search:\n    image: ghcr.io/acme/search:2\n";
  auto [redisPath, redisDigest] = imageFile("redis");
  auto [searchPath, searchDigest] = imageFile("search");
  std::vector<ForwardedImage> images = {{"cache", "ghcr.io/acme/redis:7", redisDigest, redisPath},
                                        {"queue", "ghcr.io/acme/redis:7", redisDigest, redisPath},
                                        {"search", "ghcr.io/acme/search:2", searchDigest, searchPath}};
  auto d = upload(b, images);
  ASSERT_TRUE(d.ok()) << d.error().message();
  devplatform::Revision r = recorded(*d);
  EXPECT_EQ(r.services, (Names{"cache", "queue", "search"}));
  EXPECT_EQ(r.built, Names{});
}

TEST_F(PlatformUploadTest, DuplicateIsRefusedWithItsCollision) {
  bundle::Bundle b;
  b.ComposeYAML = "services:\n  web:\n    build:\n      context: ./web\n";
  b.Contexts = {context("web")};
  auto first = upload(b);
  ASSERT_TRUE(first.ok()) << first.error().message();

  auto again = upload(b);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(),
            "bundle upload failed: this upload matches revision #4 of web/main; nothing changed");
  const APIError* api = base::as<APIError>(again.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 409);
  auto collision = api->Collision();
  ASSERT_TRUE(collision.has_value());
  EXPECT_EQ(collision->ID, first->ID);
  EXPECT_EQ(collision->Sequence, 4);
  EXPECT_EQ(collision->URL, first->URL);

  auto forced = upload(b, {}, "main", true);
  ASSERT_TRUE(forced.ok()) << forced.error().message();
  EXPECT_EQ(forced->Sequence, 5);
}

TEST_F(PlatformUploadTest, UnavailablePlatformIsAnAPIError) {
  devplatform::Fault f;
  f.kind = "unavailable";
  f.route = "/applications/*";
  f.retryAfter = 30;
  server->AddFault(f);
  bundle::Bundle b;
  b.ComposeYAML = "services:\n  db:\n    image: postgres:17\n";
  auto d = upload(b);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "bundle upload failed: the platform is busy right now");
  const APIError* api = base::as<APIError>(d.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 503);
  EXPECT_FALSE(api->Collision().has_value());
}

TEST_F(PlatformUploadTest, OversizedAnswerIsCutAndFailsToDecode) {
  devplatform::Fault f;
  f.kind = "oversized";
  f.route = "/applications/*";
  server->AddFault(f);
  bundle::Bundle b;
  b.ComposeYAML = "services:\n  db:\n    image: postgres:17\n";
  auto d = upload(b);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message().rfind("decode deployment response: invalid JSON: ", 0), 0u)
      << d.error().message();
}

// A body of 64 MiB of in-memory archive; the platform rejects its content,
// but only once all of it arrived, so the transfer is in full flow.
bundle::Bundle largeBundle() {
  bundle::Bundle b;
  b.ComposeYAML = "services:\n  web:\n    build:\n      context: ./web\n";
  bundle::Context web;
  web.Service = "web";
  web.Dockerfile = "Dockerfile";
  web.SHA256 = std::string(64, 'a');
  web.TarGz = bytes(std::string(64 << 20, 'z'));
  b.Contexts = {web};
  return b;
}

TEST_F(PlatformUploadTest, CancellationDuringALargeUploadAbortsIt) {
  bundle::Bundle b = largeBundle();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::atomic<int64_t> last{0}, total{0};
  auto d = upload(
      b, {}, "main", false,
      [&, cancel = cancel](int64_t n, int64_t t) {
        last = n;
        total = t;
        if (n >= (8 << 20)) cancel();
      },
      ctx);
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(base::is(d.error(), base::Canceled)) << d.error().message();
  EXPECT_GE(last.load(), 8 << 20);
  EXPECT_LT(last.load(), total.load());
}

TEST_F(PlatformUploadTest, CancellationWhileThePlatformStallsAbortsAtOnce) {
  devplatform::Fault f;
  f.kind = "delay";
  f.route = "/applications/*";
  f.delayMs = 3000;
  server->AddFault(f);
  bundle::Bundle b = largeBundle();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto d = upload(b, {}, "main", false, {}, ctx);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(base::is(d.error(), base::Canceled)) << d.error().message();
  EXPECT_LT(took, std::chrono::milliseconds(2500));
}

// The connection closed before the body was sent whole: the upload starts
// again, once, on a new connection, and the platform records one revision.
TEST_F(PlatformUploadTest, AConnectionClosedBeforeTheBodyWasSentIsSentAgainOnce) {
  // Larger than what the connection buffers take at once, and incompressible.
  std::string noise(12 << 20, '\0');
  uint32_t x = 2463534242u;
  for (char& c : noise) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  writeFile("src/web/noise.bin", noise);
  bundle::Bundle b;
  b.ComposeYAML = "services:\n  web:\n    build:\n      context: ./web\n";
  b.Contexts = {context("web")};
  server->AddFault({"close", "/applications/*/bundle", "POST", 0, 1, 0, 0, 0});
  auto d = upload(b);
  ASSERT_TRUE(d.ok()) << d.error().message();
  recorded(*d);
  std::vector<std::string> met;
  for (const auto& r : server->Requests())
    if (r.target.find("/bundle") != std::string::npos) met.push_back(r.fault);
  EXPECT_EQ(met, (std::vector<std::string>{"close", ""}));

  server->ClearRequests();
  server->AddFault({"close", "/applications/*/bundle", "POST", 0, 2, 0, 0, 0});
  auto again = upload(b, {}, "second");
  ASSERT_FALSE(again.ok());
  EXPECT_NE(base::as<base::http::TransportError>(again.error()), nullptr) << again.error().message();
  size_t sent = 0;
  for (const auto& r : server->Requests()) sent += r.target.find("/bundle") != std::string::npos;
  EXPECT_EQ(sent, 2u) << "sent again once only";
}

TEST_F(PlatformUploadTest, EarlyRefusalOfALargeUploadEndsTheWriter) {
  // The platform answers 503 without reading the 64 MiB body: the request
  // fails (with the answer, or with the connection it closed) and the writer
  // blocked on the pipe must end for Bundle to return.
  devplatform::Fault f;
  f.kind = "unavailable";
  f.route = "/applications/*";
  server->AddFault(f);
  auto d = upload(largeBundle());
  ASSERT_FALSE(d.ok());
  if (const APIError* api = base::as<APIError>(d.error()))
    EXPECT_EQ(api->Status, 503);
  else
    EXPECT_NE(base::as<base::http::TransportError>(d.error()), nullptr) << d.error().message();
}

// ---- the request as sent ----

class RecordedUploadTest : public UploadTest {
 protected:
  Recorder recorder;
};

TEST_F(RecordedUploadTest, RequestCarriesTheExactBodyAndItsLength) {
  bundle::Bundle b;
  b.ComposeYAML = "services:\n  web:\n    build: .\n";
  bundle::Context web;
  web.Service = "web";
  web.Dockerfile = "Dockerfile";
  web.SHA256 = "abc";
  web.TarGz = bytes("archive bytes");
  web.Secrets = {{"tok", "v"}};
  b.Contexts = {web};
  auto [path, digest] = imageFile("redis");
  std::vector<ForwardedImage> images = {{"cache", "redis:7", digest, path}};

  auto d = Bundle({}, clientFor(recorder.url() + "//", "s3cr3t"), "web", "", "", b, images, false, {});
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(*d, (Deployment{"rev_1", 1, "pending", "d", "u", ""}));

  auto seen = recorder.seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/applications/web/bundle");
  auto header = [&](const std::string& name) { return r.header(name); };
  EXPECT_EQ(header("Authorization"), "Bearer s3cr3t");
  EXPECT_EQ(header("Accept"), "application/json");
  EXPECT_EQ(header("Transfer-Encoding"), "<none>");
  EXPECT_EQ(r.values("Content-Length").size(), 1u);
  EXPECT_EQ(r.values("Content-Type").size(), 1u);
  EXPECT_EQ(header("Content-Length"), std::to_string(r.body.size()));

  const std::string prefix = "multipart/form-data; boundary=";
  std::string ct = header("Content-Type");
  ASSERT_EQ(ct.rfind(prefix, 0), 0u) << ct;
  std::string boundary = ct.substr(prefix.size());
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto manifestJSON = encodeManifest(newManifest(b, images, "", false));
  ASSERT_TRUE(manifestJSON.ok());
  EXPECT_EQ(
      *manifestJSON,
      R"({"client":"zv","contexts":[{"service":"web","contextSha256":"abc","dockerfile":"Dockerfile"}],)"
      R"("images":[{"service":"cache","image":"redis:7","contextSha256":")" +
          digest + R"("}]})");
  base::StringWriter want;
  ASSERT_TRUE(writeBody(want, boundary, *manifestJSON, b, images).ok());
  EXPECT_EQ(r.body, want.str());
  EXPECT_NE(r.body.find(readFile(path)), std::string::npos);
}

TEST_F(RecordedUploadTest, SlugAndOrganizationAreEscaped) {
  bundle::Bundle b;
  auto d = Bundle({}, clientFor(recorder.url()), "a/b c", "main", "my team&co", b, {}, false, {});
  ASSERT_TRUE(d.ok()) << d.error().message();
  auto seen = recorder.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/applications/a%2Fb%20c/bundle?org=my+team%26co");
}

TEST_F(RecordedUploadTest, EmptySlugSendsNothing) {
  bundle::Bundle b;
  auto d = Bundle({}, clientFor(recorder.url()), "", "main", "", b, {}, false, {});
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "application slug is required");
  EXPECT_TRUE(recorder.seen().empty());
}

TEST_F(RecordedUploadTest, UnreadableImageFailsBeforeAnythingIsSent) {
  bundle::Bundle b;
  b.ComposeYAML = "services: {}\n";
  std::string path = (dir / "missing.tar.gz").string();
  bool reported = false;
  auto d = Bundle({}, clientFor(recorder.url()), "web", "main", "", b, {{"cache", "redis:7", "ab", path}},
                  false, [&](int64_t, int64_t) { reported = true; });
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "open " + path + ": no such file or directory");
  EXPECT_FALSE(reported);
  EXPECT_TRUE(recorder.seen().empty());
}

TEST_F(RecordedUploadTest, ImageFileThatVanishesBetweenPassesFailsTheTransfer) {
  bundle::Bundle b;
  b.ComposeYAML = "services: {}\n";
  auto [path, digest] = imageFile("redis");
  std::string p = path;
  bool removed = false;
  // The first report comes after the manifest part, before the image is opened again.
  auto d = Bundle({}, clientFor(recorder.url()), "web", "main", "", b, {{"cache", "redis:7", digest, path}},
                  false, [&](int64_t, int64_t) {
                    if (!removed) removed = std::filesystem::remove(p);
                  });
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().message().find("open " + path + ": no such file or directory"), std::string::npos)
      << d.error().message();
  EXPECT_NE(base::as<base::http::TransportError>(d.error()), nullptr);
}

TEST_F(RecordedUploadTest, ProgressOfA200000ByteBody) {
  bundle::Bundle b;
  // Pad the compose part so that the whole body is 200,000 bytes.
  const std::string boundary(60, '0');
  std::string manifestJSON = *encodeManifest(newManifest(b, {}, "main", false));
  discard sink;
  counter measure(&sink, 0, {});
  ASSERT_TRUE(writeBody(measure, boundary, manifestJSON, b, {}).ok());
  b.ComposeYAML = std::string(static_cast<size_t>(200000 - measure.n), 'x');

  std::mutex mu;
  std::vector<std::pair<int64_t, int64_t>> reports;
  std::set<std::thread::id> threads;
  auto d =
      Bundle({}, clientFor(recorder.url()), "web", "main", "", b, {}, false, [&](int64_t n, int64_t total) {
        std::lock_guard lock(mu);
        reports.emplace_back(n, total);
        threads.insert(std::this_thread::get_id());
      });
  ASSERT_TRUE(d.ok()) << d.error().message();
  ASSERT_EQ(recorder.seen().size(), 1u);
  EXPECT_EQ(recorder.seen()[0].body.size(), 200000u);

  std::lock_guard lock(mu);
  ASSERT_FALSE(reports.empty());
  int64_t prev = 0;
  for (auto [n, total] : reports) {
    EXPECT_GT(n, prev);
    EXPECT_LE(n - prev, 65536);
    EXPECT_EQ(total, 200000);
    prev = n;
  }
  EXPECT_EQ(reports.back().first, 200000);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST_F(RecordedUploadTest, AnswerOf2MiBIsCutAt1MiB) {
  recorder.answer(200, R"({"id":"rev_1","padding":")" + std::string(2 << 20, 'x') + R"("})");
  bundle::Bundle b;
  auto d = Bundle({}, clientFor(recorder.url()), "web", "main", "", b, {}, false, {});
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message().rfind("decode deployment response: invalid JSON: ", 0), 0u)
      << d.error().message();
}

// A time limit that ends the answer's read is that time-out, not a body that
// failed to decode.
TEST_F(RecordedUploadTest, TimeLimitDuringTheAnswerIsTheTransportFailure) {
  recorder.stallAnswer();
  bundle::Bundle b;
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context(), std::chrono::milliseconds(300));
  auto d = Bundle(ctx, clientFor(recorder.url()), "web", "main", "", b, {}, false, {});
  cancel();
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message().find("decode deployment response"), std::string::npos) << d.error().message();
  EXPECT_NE(base::as<base::http::TransportError>(d.error()), nullptr) << d.error().message();
}

TEST_F(RecordedUploadTest, AnswerThatIsNotARecordFailsToDecode) {
  recorder.answer(201, "[1,2]");
  bundle::Bundle b;
  auto d = Bundle({}, clientFor(recorder.url()), "web", "main", "", b, {}, false, {});
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(),
            "decode deployment response: json: cannot unmarshal array into a value of type object");
}

TEST_F(RecordedUploadTest, RefusalWithoutBodyNamesTheStatus) {
  recorder.answer(502, "");
  bundle::Bundle b;
  auto d = Bundle({}, clientFor(recorder.url()), "web", "main", "", b, {}, false, {});
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "bundle upload failed: Bad Gateway (HTTP 502)");
  ASSERT_NE(base::as<APIError>(d.error()), nullptr);
}

TEST_F(UploadTest, UnreachablePlatformIsTheTransportError) {
  // A port nobody listens on: bind one, then close it.
  int port = 0;
  {
    Recorder r;
    port = std::atoi(r.url().substr(r.url().rfind(':') + 1).c_str());
  }
  bundle::Bundle b;
  b.ComposeYAML = std::string(1 << 20, 'x');
  auto d =
      Bundle({}, clientFor("http://127.0.0.1:" + std::to_string(port)), "web", "main", "", b, {}, false, {});
  ASSERT_FALSE(d.ok());
  EXPECT_NE(base::as<base::http::TransportError>(d.error()), nullptr) << d.error().message();
  EXPECT_TRUE(base::is(d.error(), base::http::ErrConnectionRefused)) << d.error().message();
}

}  // namespace
}  // namespace zv::upload
