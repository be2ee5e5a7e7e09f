// The registry client against in-process fake registries: the limits and checks
// that a real registry never trips.
#include "oci/registry.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/env.h"
#include "oci/digest.h"
#include "oci/layout.h"
#include "tests/support/process.h"

namespace zv::oci {
namespace {

using namespace std::chrono_literals;

class FakeRegistry {
 public:
  FakeRegistry() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the loop runs would leave it running forever.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeRegistry() {
    base::http::Transport::Default()->closeIdle();
    server_.stop();
    thread_.join();
  }
  httplib::Server& server() { return server_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  Registry client(RegistryOptions opts = {}) {
    if (!opts.credentials)
      opts.credentials = [this](const base::Context&, const std::string&) -> base::Result<Credentials> {
        return creds;
      };
    return Registry(Reference{host(), "r", "t", ""}, opts);
  }
  Credentials creds;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

std::string manifestWith(const std::string& configDigest, int64_t size) {
  return R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
         configDigest + R"(","size":)" + std::to_string(size) + R"(},"layers":[]})";
}

TEST(RegistryTest, ManifestOverTheLimitFails) {
  FakeRegistry fake;
  std::string big(kManifestLimit + 1, ' ');
  fake.server().Get("/v2/r/manifests/t", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, std::string(kOCIManifest));
  });
  auto reg = fake.client();
  auto m = reg.FetchManifest(base::Context(), "t");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "fetch manifest " + fake.host() + "/r:t: larger than 4194304 bytes");
}

TEST(RegistryTest, ManifestByDigestMustMatch) {
  FakeRegistry fake;
  std::string body = manifestWith("sha256:" + std::string(64, 'a'), 2);
  fake.server().Get(R"(/v2/r/manifests/.*)", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, std::string(kOCIManifest));
  });
  auto reg = fake.client();
  std::string wrong = "sha256:" + std::string(64, 'b');
  auto m = reg.FetchManifest(base::Context(), wrong);
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().message().find("content does not match its digest"), std::string::npos);
  auto ok = reg.FetchManifest(base::Context(), DigestOf(body));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->descriptor.mediaType, kOCIManifest);
  EXPECT_EQ(ok->descriptor.size, static_cast<int64_t>(body.size()));
}

TEST(RegistryTest, MediaTypeFromTheBodyWhenTheHeaderIsGeneric) {
  FakeRegistry fake;
  std::string body =
      R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.list.v2+json","manifests":[]})";
  fake.server().Get("/v2/r/manifests/t", [&](const httplib::Request& req, httplib::Response& res) {
    EXPECT_EQ(
        req.get_header_value("Accept"),
        "application/vnd.oci.image.index.v1+json, application/vnd.docker.distribution.manifest.list.v2+json, "
        "application/vnd.oci.image.manifest.v1+json, application/vnd.docker.distribution.manifest.v2+json");
    res.set_content(body, "application/json");
  });
  auto reg = fake.client();
  auto m = reg.FetchManifest(base::Context(), "t");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->descriptor.mediaType, kDockerList);
}

TEST(RegistryTest, SchemaOneIsRefused) {
  FakeRegistry fake;
  fake.server().Get("/v2/r/manifests/t", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"schemaVersion":1})", "application/vnd.docker.distribution.manifest.v1+prettyjws");
  });
  auto reg = fake.client();
  auto m = reg.FetchManifest(base::Context(), "t");
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().message().find("unsupported media type"), std::string::npos);
}

struct BlobCase {
  std::string name;
  std::string served;
  int64_t size;
  std::string contains;
};

class BlobCheckTest : public testing::TestWithParam<BlobCase> {};

TEST_P(BlobCheckTest, MismatchFailsAndRemovesTheFile) {
  const BlobCase& c = GetParam();
  FakeRegistry fake;
  const std::string expected = "the real content";
  fake.server().Get(R"(/v2/r/blobs/.*)", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(c.served, "application/octet-stream");
  });
  zvtest::TempDir dir;
  auto reg = fake.client();
  Descriptor d{"application/octet-stream", DigestOf(expected), c.size};
  base::Status st = reg.FetchBlob(base::Context(), d, dir.join("blob"));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find(c.contains), std::string::npos) << st.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir.join("blob")));
}

INSTANTIATE_TEST_SUITE_P(Cases, BlobCheckTest,
                         testing::Values(BlobCase{"OtherContent", "the fake content", 16,
                                                  "content does not match its digest"},
                                         BlobCase{"Longer", "the real content!", 16, "announces 17 bytes"},
                                         BlobCase{"Shorter", "the real", 16, "announces 8 bytes"}),
                         [](const auto& info) { return info.param.name; });

TEST(RegistryTest, BlobDigestIsValidatedBeforeItNamesAFile) {
  FakeRegistry fake;
  zvtest::TempDir dir;
  auto reg = fake.client();
  base::Status st = reg.FetchBlob(base::Context(), {"x", "sha256:../../etc/passwd", 1}, dir.join("blob"));
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(std::filesystem::exists(dir.join("blob")));
}

TEST(RegistryTest, ManifestWithAnInvalidDigestIsRefused) {
  Manifest m;
  m.descriptor = {std::string(kOCIManifest), DigestOf("x"), 1};
  for (std::string bad :
       std::vector<std::string>{"sha256:../../../../tmp/x", "sha256:" + std::string(64, 'A'), "md5:abc"}) {
    m.body = manifestWith(bad, 2);
    auto children = Children(m);
    ASSERT_FALSE(children.ok()) << bad;
    EXPECT_NE(children.error().message().find("not sha256"), std::string::npos);
  }
  m.body = manifestWith("sha256:" + std::string(64, 'a'), -1);
  EXPECT_FALSE(Children(m).ok());
}

TEST(RegistryTest, BasicChallengeUsesTheLogin) {
  FakeRegistry fake;
  fake.creds = {"u", "p", ""};
  std::vector<std::string> seen;
  fake.server().Get("/v2/r/manifests/t", [&](const httplib::Request& req, httplib::Response& res) {
    seen.push_back(req.get_header_value("Authorization"));
    if (req.get_header_value("Authorization") != "Basic dTpw") {
      res.status = 401;
      res.set_header("WWW-Authenticate", R"(Basic realm="x")");
      return;
    }
    res.set_content(manifestWith("sha256:" + std::string(64, 'a'), 1), std::string(kOCIManifest));
  });
  auto reg = fake.client();
  auto m = reg.FetchManifest(base::Context(), "t");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(seen, (std::vector<std::string>{"", "Basic dTpw"}));
}

TEST(RegistryTest, RealmMustBeSecureOrLocal) {
  FakeRegistry fake;
  fake.creds = {"u", "p", ""};
  fake.server().Get("/v2/r/manifests/t", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_header("WWW-Authenticate", R"(Bearer realm="http://auth.example/token",service="s")");
  });
  auto reg = fake.client();
  auto m = reg.FetchManifest(base::Context(), "t");
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().message().find("neither https nor on this machine"), std::string::npos)
      << m.error().message();
}

TEST(RegistryTest, IdentityTokenIsTradedByPost) {
  FakeRegistry fake;
  fake.creds = {"", "", "refresh-me"};
  std::string form;
  fake.server().Post("/token", [&](const httplib::Request& req, httplib::Response& res) {
    form = req.body;
    res.set_content(R"({"access_token":"at"})", "application/json");
  });
  fake.server().Get("/v2/r/manifests/t", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != "Bearer at") {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Bearer realm=\"http://" + fake.host() + "/token\",service=\"svc\"");
      return;
    }
    res.set_content(manifestWith("sha256:" + std::string(64, 'a'), 1), std::string(kOCIManifest));
  });
  auto reg = fake.client();
  auto m = reg.FetchManifest(base::Context(), "t");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(form,
            "service=svc&scope=repository%3Ar%3Apull&grant_type=refresh_token&client_id=zv&refresh_token="
            "refresh-me");
}

TEST(RegistryTest, BlobRedirectToStorageCarriesNoAuthorization) {
  FakeRegistry fake, storage;
  fake.creds = {"u", "p", ""};
  const std::string content = "layer bytes";
  std::string storageAuth = "unset";
  storage.server().Get("/blob", [&](const httplib::Request& req, httplib::Response& res) {
    storageAuth = req.get_header_value("Authorization");
    res.set_content(content, "application/octet-stream");
  });
  fake.server().Get(R"(/v2/r/blobs/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != "Basic dTpw") {
      res.status = 401;
      res.set_header("WWW-Authenticate", R"(Basic realm="x")");
      return;
    }
    res.status = 307;
    res.set_header("Location", "http://" + storage.host() + "/blob");
  });
  zvtest::TempDir dir;
  auto reg = fake.client();
  base::Status st = reg.FetchBlob(base::Context(), {"x", DigestOf(content), 11}, dir.join("blob"));
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(storageAuth, "");
}

// A listener that accepts connections and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_;
};

TEST(RegistryTest, StalledRegistryIsAbandoned) {
  SilentServer silent;
  RegistryOptions opts;
  opts.stallTimeout = 300ms;
  opts.credentials = [](const base::Context&, const std::string&) -> base::Result<Credentials> {
    return Credentials{};
  };
  Registry reg(Reference{silent.host(), "r", "t", ""}, opts);
  auto start = std::chrono::steady_clock::now();
  auto m = reg.FetchManifest(base::Context(), "t");
  ASSERT_FALSE(m.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(base::as<base::http::TimeoutError>(m.error()) != nullptr) << m.error().message();
}

TEST(RegistryTest, CancelEndsTheWaitAtOnce) {
  SilentServer silent;
  RegistryOptions opts;  // the default 30 s stall limit
  opts.credentials = [](const base::Context&, const std::string&) -> base::Result<Credentials> {
    return Credentials{};
  };
  Registry reg(Reference{silent.host(), "r", "t", ""}, opts);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto m = reg.FetchManifest(ctx, "t");
  ASSERT_FALSE(m.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(base::is(m.error(), base::Canceled)) << m.error().message();
}

// A listener that treats each connection it accepts as told, in order: hangs
// up once the client has spoken (read first, so the close is a clean end, not
// a reset) or keeps it open without a word; and counts them.
class ScriptedServer {
 public:
  enum Conn { kHangUp, kSilent };
  explicit ScriptedServer(std::vector<Conn> script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    for (int c : open_) ::close(c);
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  size_t accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || fds[1].revents) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      Conn what = accepted_ < script_.size() ? script_[accepted_] : kHangUp;
      ++accepted_;
      if (what == kSilent) {
        open_.push_back(c);
        continue;
      }
      pollfd in[2] = {{c, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      char buf[65536];
      if (::poll(in, 2, -1) > 0 && in[0].revents) (void)!::read(c, buf, sizeof buf);
      ::close(c);
    }
  }

  std::vector<Conn> script_;
  int fd_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  size_t accepted_ = 0;    // guarded by mu_
  std::vector<int> open_;  // guarded by mu_
};

struct StallCase {
  std::string name;
  std::vector<ScriptedServer::Conn> script;
  std::string scheme;  // of the attempt the error names
  std::string cause;
  size_t connections;
  // What the HTTPS attempt may take before the plain one is still due: a
  // sanitizer build's TLS set-up alone can take a few hundred milliseconds.
  std::chrono::milliseconds budget;
};

class StallBudgetTest : public testing::TestWithParam<StallCase> {};

// A loopback registry's first request tries HTTPS, then plain HTTP, within one
// stall budget, and fails with what ended the last attempt.
TEST_P(StallBudgetTest, BothSchemesShareOneBudget) {
  const StallCase& c = GetParam();
  ScriptedServer server(c.script);
  RegistryOptions opts;
  opts.stallTimeout = c.budget;
  opts.credentials = [](const base::Context&, const std::string&) -> base::Result<Credentials> {
    return Credentials{};
  };
  Registry reg(Reference{server.host(), "r", "t", ""}, opts);
  auto m = reg.FetchManifest(base::Context(), "t");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(),
            "Get \"" + c.scheme + "://" + server.host() + "/v2/r/manifests/t\": " + c.cause);
  EXPECT_EQ(server.accepted(), c.connections);
}

INSTANTIATE_TEST_SUITE_P(Cases, StallBudgetTest,
                         testing::Values(
                             // The HTTPS handshake spends the whole budget: no plain attempt after it.
                             StallCase{"SilentToEveryone",
                                       {ScriptedServer::kSilent, ScriptedServer::kSilent},
                                       "https",
                                       "no progress for 250ms",
                                       1,
                                       250ms},
                             StallCase{"PlainThatStalls",
                                       {ScriptedServer::kHangUp, ScriptedServer::kSilent},
                                       "http",
                                       "no progress for 750ms",
                                       2,
                                       750ms},
                             // Nothing waits out this budget: both attempts end as the server hangs up.
                             StallCase{"PlainThatHangsUp",
                                       {ScriptedServer::kHangUp, ScriptedServer::kHangUp},
                                       "http",
                                       "EOF",
                                       2,
                                       5000ms}),
                         [](const auto& info) { return info.param.name; });

// A credential helper that never answers makes the registry unavailable, in
// its time limit rather than for ever.
TEST(RegistryTest, AHangingCredentialHelperFailsTheRequest) {
  FakeRegistry fake;
  fake.server().Get("/v2/r/manifests/t", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_header("WWW-Authenticate", R"(Basic realm="x")");
  });
  zvtest::TempDir dir;
  dir.write("bin/docker-credential-hang", "#!/bin/sh\nexec sleep 1000\n", 0755);
  dir.write("config.json", R"({"credsStore":"hang"})");
  zvtest::ScopedEnv path("PATH", dir.join("bin") + ":" + base::Getenv("PATH"));
  zvtest::ScopedEnv config("DOCKER_CONFIG", dir.path());
  RegistryOptions opts;
  opts.credentials = [](const base::Context& ctx, const std::string& registry) {
    return LookupCredentials(ctx, registry, HelperLimits{.timeout = 200ms});
  };
  auto reg = fake.client(opts);
  auto m = reg.FetchManifest(base::Context(), "t");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "credential helper docker-credential-hang: no answer within 200ms");
}

TEST(ChallengeTest, Parses) {
  auto c = ParseChallenge(
      R"(Bearer realm="https://auth.example/token",service="reg \"x\"",scope=repository:a:pull)");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->scheme, "bearer");
  EXPECT_EQ(c->param("realm"), "https://auth.example/token");
  EXPECT_EQ(c->param("service"), "reg \"x\"");
  EXPECT_EQ(c->param("scope"), "repository:a:pull");
  EXPECT_FALSE(ParseChallenge(R"(Bearer realm="unterminated)").ok());
  EXPECT_FALSE(ParseChallenge("").ok());
}

struct TokenCase {
  std::string name;
  std::string body;
  std::string token;
};

class TokenFromAnswerTest : public testing::TestWithParam<TokenCase> {};

TEST_P(TokenFromAnswerTest, Reads) { EXPECT_EQ(TokenFromAnswer(GetParam().body), GetParam().token); }

INSTANTIATE_TEST_SUITE_P(
    Cases, TokenFromAnswerTest,
    testing::Values(TokenCase{"Token", R"({"token":"a","access_token":"b"})", "a"},
                    TokenCase{"AccessToken", R"({"access_token":"b"})", "b"},
                    TokenCase{"EmptyTokenFallsBack", R"({"token":"","access_token":"b"})", "b"},
                    TokenCase{"OtherTypes", R"({"token":5,"access_token":["b"]})", ""},
                    TokenCase{"NotAnObject", R"("a")", ""}, TokenCase{"NotJSON", "{", ""}),
    [](const auto& info) { return info.param.name; });

struct MediaTypeCase {
  std::string name;
  std::string contentType;
  std::string body;
  std::string type;
};

class ManifestMediaTypeTest : public testing::TestWithParam<MediaTypeCase> {};

TEST_P(ManifestMediaTypeTest, Picks) {
  EXPECT_EQ(ManifestMediaType(GetParam().contentType, GetParam().body), GetParam().type);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestMediaTypeTest,
    testing::Values(MediaTypeCase{"Header", "application/vnd.oci.image.index.v1+json; charset=utf-8",
                                  R"({"mediaType":"x"})", std::string(kOCIIndex)},
                    MediaTypeCase{"Body", "application/json",
                                  R"({"mediaType":"application/vnd.oci.image.manifest.v1+json"})",
                                  std::string(kOCIManifest)},
                    MediaTypeCase{"BodyOfOtherType", "application/json", R"({"mediaType":7})",
                                  "application/json"},
                    MediaTypeCase{"NotJSON", "text/plain", "{", "text/plain"}),
    [](const auto& info) { return info.param.name; });

TEST(RegistryTest, ErrorMembersOfOtherTypesAreIgnored) {
  FakeRegistry fake;
  fake.server().Get("/v2/r/manifests/t", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(R"({"errors":[{"code":5,"message":["x"]}]})", "application/json");
  });
  auto reg = fake.client();
  auto m = reg.FetchManifest(base::Context(), "t");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "fetch manifest " + fake.host() + "/r:t: not found");
}

TEST(LayoutTest, WritesTheLayoutFiles) {
  zvtest::TempDir dir;
  auto layout = Layout::Init(dir.path());
  ASSERT_TRUE(layout.ok()) << layout.error().message();
  EXPECT_EQ(dir.read("oci-layout"), R"({"imageLayoutVersion":"1.0.0"})");
  EXPECT_EQ(dir.read("index.json"),
            R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[]})");
  ASSERT_TRUE(layout->WriteBlob(DigestOf("m"), "m").ok());
  EXPECT_FALSE(layout->WriteBlob(DigestOf("m"), "other").ok());
  EXPECT_FALSE(layout->WriteBlob("sha256:../x", "x").ok());
  ASSERT_TRUE(layout->Append({std::string(kOCIManifest), DigestOf("m"), 1}).ok());
  EXPECT_EQ(
      dir.read("index.json"),
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" +
          DigestOf("m") + R"(","size":1}]})");
  EXPECT_EQ(dir.read("blobs/sha256/" + std::string(DigestHex(DigestOf("m")))), "m");
}

}  // namespace
}  // namespace zv::oci

namespace zv::oci {
namespace {

TEST(RegistryTest, ALoopbackRegistryIsNeverReachedThroughAProxy) {
  FakeRegistry fake;
  fake.server().Get("/v2/r/manifests/t", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(manifestWith("sha256:" + std::string(64, 'a'), 1), std::string(kOCIManifest));
  });
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  auto reg = fake.client();
  auto m = reg.FetchManifest(base::Context(), "t");
  ::unsetenv("http_proxy");
  ::unsetenv("https_proxy");
  ASSERT_TRUE(m.ok()) << m.error().message();
}

}  // namespace
}  // namespace zv::oci
