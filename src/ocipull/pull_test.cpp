// Pull against a real registry (docker-registry on loopback, filled by skopeo),
// with skopeo as an independent reader of the archives it writes.
#include "ocipull/pull.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "oci/credentials.h"
#include "oci/digest.h"
#include "oci/testing/fixtures.h"
#include "tests/support/gunzip.h"
#include "tests/support/process.h"

namespace zv::ocipull {
namespace {

using ocitest::HaveProgram;

using zvtest::ScopedEnv;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Entry names of a tar stream, in order.
std::vector<std::string> tarNames(const std::string& tar) {
  std::vector<std::string> names;
  size_t off = 0;
  while (off + 512 <= tar.size()) {
    const char* h = tar.data() + off;
    if (h[0] == '\0') break;
    std::string prefix(h + 345, strnlen(h + 345, 155));
    std::string name(h, strnlen(h, 100));
    names.push_back(prefix.empty() ? name : prefix + "/" + name);
    size_t size = std::stoull(std::string(h + 124, 11), nullptr, 8);
    off += 512 + (size + 511) / 512 * 512;
  }
  return names;
}

// Entry names of a tar stream with their mode fields, in order.
std::vector<std::pair<std::string, std::string>> tarModes(const std::string& tar) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t off = 0;
  std::vector<std::string> names = tarNames(tar);
  for (const std::string& name : names) {
    const char* h = tar.data() + off;
    out.emplace_back(name, std::string(h + 100, 7));
    size_t size = std::stoull(std::string(h + 124, 11), nullptr, 8);
    off += 512 + (size + 511) / 512 * 512;
  }
  return out;
}

bool leftovers(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with("zv-oci-")) return true;
  return false;
}

// One plain registry for the suite, holding a single-platform and a
// two-platform image.
class PullTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!HaveProgram("docker-registry") || !HaveProgram("skopeo")) return;
    registry_ = ocitest::Registry::Start().release();
    layouts_ = new zvtest::TempDir();
    singleDigest_ = ocitest::BuildLayout(layouts_->join("single"), {"linux/amd64"}, {1000, 300000}, 1, "v1");
    multiDigest_ =
        ocitest::BuildLayout(layouts_->join("multi"), {"linux/amd64", "linux/arm64"}, {5000}, 2, "v2");
    pushError_ = registry_->push(layouts_->join("single"), "v1", "app");
    if (pushError_.empty()) pushError_ = registry_->push(layouts_->join("multi"), "v2", "multi");
  }
  static void TearDownTestSuite() {
    delete registry_;
    delete layouts_;
    registry_ = nullptr;
    layouts_ = nullptr;
  }

  void SetUp() override {
    if (!HaveProgram("docker-registry") || !HaveProgram("skopeo"))
      GTEST_SKIP() << "docker-registry and skopeo are needed (scripts/install-deps installs them)";
    ASSERT_EQ(pushError_, "");
    tmp_ = std::make_unique<ScopedEnv>("TMPDIR", work_.mkdir("tmp"));
    dockerConfig_ = std::make_unique<ScopedEnv>("DOCKER_CONFIG", work_.mkdir("docker"));
  }

  void TearDown() override {
    if (tmp_) {
      EXPECT_FALSE(leftovers(work_.join("tmp"))) << "a zv-oci-* directory was left behind";
    }
  }

  // Checks the archive with skopeo and returns the layout's index.json.
  nlohmann::json checkArchive(const std::string& path, const std::string& digest) {
    std::string gz = readAll(path);
    auto tar = zvtest::Gunzip(gz);
    EXPECT_TRUE(tar.has_value());
    if (!tar) return {};
    EXPECT_EQ(oci::DigestOf(*tar), "sha256:" + digest);
    std::string tarPath = work_.write("check.tar", *tar);
    auto inspect = zvtest::RunProgram("skopeo", {"inspect", "--raw", "oci-archive:" + tarPath});
    EXPECT_EQ(inspect.status, 0) << inspect.err;
    std::string out = work_.join("copied");
    std::filesystem::remove_all(out);
    auto copy =
        zvtest::RunProgram("skopeo", {"copy", "--quiet", "--all", "oci-archive:" + tarPath, "oci:" + out});
    EXPECT_EQ(copy.status, 0) << copy.err;
    std::filesystem::remove(tarPath);
    std::string dir = work_.mkdir("unpacked");
    auto untar = zvtest::RunProgram("tar", {"-xzf", path, "-C", dir});
    EXPECT_EQ(untar.status, 0) << untar.err;
    auto index = nlohmann::json::parse(readAll(dir + "/index.json"));
    std::filesystem::remove_all(dir);
    return index;
  }

  std::string ref(const std::string& rest) const { return registry_->host() + "/" + rest; }

  static ocitest::Registry* registry_;
  static zvtest::TempDir* layouts_;
  static std::string singleDigest_, multiDigest_, pushError_;
  zvtest::TempDir work_;
  std::unique_ptr<ScopedEnv> tmp_, dockerConfig_;
};

ocitest::Registry* PullTest::registry_ = nullptr;
zvtest::TempDir* PullTest::layouts_ = nullptr;
std::string PullTest::singleDigest_, PullTest::multiDigest_, PullTest::pushError_;

TEST_F(PullTest, SinglePlatformImageGivesALayoutNamingOneManifest) {
  std::string dest = work_.join("out.tar.gz");
  auto digest = Pull(base::Context(), ref("app:v1"), dest);
  ASSERT_TRUE(digest.ok()) << digest.error().message();
  EXPECT_EQ(digest->size(), 64u);
  auto index = checkArchive(dest, *digest);
  ASSERT_EQ(index["manifests"].size(), 1u);
  EXPECT_EQ(index["manifests"][0]["mediaType"], "application/vnd.oci.image.manifest.v1+json");
  EXPECT_EQ(index["manifests"][0]["digest"], singleDigest_);
  EXPECT_FALSE(index["manifests"][0].contains("annotations"));

  auto names = tarNames(*zvtest::Gunzip(readAll(dest)));
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names[0], "blobs/");
  EXPECT_EQ(names[1], "blobs/sha256/");
  EXPECT_EQ(names[names.size() - 2], "index.json");
  EXPECT_EQ(names.back(), "oci-layout");
  // A manifest, its config and two layers.
  EXPECT_EQ(names.size(), 2u + 4u + 2u);
  EXPECT_TRUE(std::is_sorted(names.begin() + 2, names.end() - 2));
}

TEST_F(PullTest, MultiPlatformImageKeepsEveryPlatform) {
  std::string dest = work_.join("out.tar.gz");
  auto digest = Pull(base::Context(), ref("multi:v2"), dest);
  ASSERT_TRUE(digest.ok()) << digest.error().message();
  auto index = checkArchive(dest, *digest);
  ASSERT_EQ(index["manifests"].size(), 1u);
  EXPECT_EQ(index["manifests"][0]["mediaType"], "application/vnd.oci.image.index.v1+json");
  EXPECT_EQ(index["manifests"][0]["digest"], multiDigest_);
  // The index, two manifests, two configs and two layers.
  auto names = tarNames(*zvtest::Gunzip(readAll(dest)));
  EXPECT_EQ(names.size(), 2u + 7u + 2u);
}

TEST_F(PullTest, ByDigest) {
  std::string dest = work_.join("out.tar.gz");
  auto digest = Pull(base::Context(), ref("app@" + singleDigest_), dest);
  ASSERT_TRUE(digest.ok()) << digest.error().message();
  auto index = checkArchive(dest, *digest);
  EXPECT_EQ(index["manifests"][0]["digest"], singleDigest_);
}

TEST_F(PullTest, TheSameImageTwiceGivesTheSameDigest) {
  auto a = Pull(base::Context(), ref("multi:v2"), work_.join("a.tar.gz"));
  auto b = Pull(base::Context(), ref("multi:v2"), work_.join("b.tar.gz"));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(readAll(work_.join("a.tar.gz")), readAll(work_.join("b.tar.gz")));
}

struct FailCase {
  std::string name;
  std::string rest;  // after "host/"
  std::string contains;
};

class PullFailureTest : public PullTest, public testing::WithParamInterface<FailCase> {};

TEST_P(PullFailureTest, FailsAndLeavesNoDirectory) {
  const FailCase& c = GetParam();
  std::string reference = ref(c.rest);
  auto digest = Pull(base::Context(), reference, work_.join("out.tar.gz"));
  ASSERT_FALSE(digest.ok());
  EXPECT_TRUE(digest.error().message().starts_with("pull " + reference + ": ")) << digest.error().message();
  EXPECT_NE(digest.error().message().find(c.contains), std::string::npos) << digest.error().message();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PullFailureTest,
    testing::Values(FailCase{"UnknownTag", "app:missing", "MANIFEST_UNKNOWN"},
                    FailCase{"UnknownRepository", "nothing:v1", "MANIFEST_UNKNOWN: manifest unknown"},
                    FailCase{"UnknownDigest", "app@sha256:" + std::string(64, '0'), "MANIFEST_UNKNOWN"},
                    FailCase{"BadReference", "App:v1", "invalid reference format"}),
    [](const auto& info) { return info.param.name; });

TEST_F(PullTest, CancelledContextFails) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  cancel();
  auto digest = Pull(ctx, ref("app:v1"), work_.join("out.tar.gz"));
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(digest.error().message(), "pull " + ref("app:v1") + ": context canceled");
  EXPECT_TRUE(base::is(digest.error(), base::Canceled));
}

TEST_F(PullTest, UnparsableReferenceNamesItself) {
  auto digest = Pull(base::Context(), "a//b", work_.join("out.tar.gz"));
  ASSERT_FALSE(digest.ok());
  EXPECT_TRUE(digest.error().message().starts_with("pull a//b: invalid reference format"))
      << digest.error().message();
}

// TLS and logins: registries of their own.
class SecuredPullTest : public PullTest {};

TEST_F(SecuredPullTest, TLSWithATrustedTestCertificate) {
  auto reg = ocitest::Registry::Start({.tls = true, .user = "", .password = ""});
  zvtest::TempDir layout;
  std::string top = ocitest::BuildLayout(layout.join("l"), {"linux/amd64"}, {4096}, 7, "t");
  ASSERT_EQ(reg->push(layout.join("l"), "t", "secure"), "");
  std::string reference = reg->host() + "/secure:t";
  {
    ScopedEnv cert("SSL_CERT_FILE", reg->certFile());
    ScopedEnv bundle("CURL_CA_BUNDLE", std::nullopt);  // it would take precedence
    auto digest = Pull(base::Context(), reference, work_.join("out.tar.gz"));
    ASSERT_TRUE(digest.ok()) << digest.error().message();
    EXPECT_EQ(checkArchive(work_.join("out.tar.gz"), *digest)["manifests"][0]["digest"], top);
  }
  // Untrusted: the certificate failure, not a plain-HTTP retry.
  ScopedEnv none("SSL_CERT_FILE", std::nullopt);
  ScopedEnv noBundle("CURL_CA_BUNDLE", std::nullopt);
  auto digest = Pull(base::Context(), reference, work_.join("out2.tar.gz"));
  ASSERT_FALSE(digest.ok());
  EXPECT_NE(digest.error().message().find("certificate"), std::string::npos) << digest.error().message();
}

TEST_F(SecuredPullTest, BasicLoginFromTheDockerConfig) {
  auto reg = ocitest::Registry::Start({.tls = false, .user = "alice", .password = "s3cret-pw"});
  zvtest::TempDir layout;
  ocitest::BuildLayout(layout.join("l"), {"linux/amd64"}, {2048}, 8, "t");
  ASSERT_EQ(reg->push(layout.join("l"), "t", "private"), "");
  std::string reference = reg->host() + "/private:t";

  auto anonymous = Pull(base::Context(), reference, work_.join("out.tar.gz"));
  ASSERT_FALSE(anonymous.ok());
  EXPECT_NE(anonymous.error().message().find("asks for a login"), std::string::npos)
      << anonymous.error().message();

  work_.write("docker/config.json", ocitest::AuthsConfig(reg->host(), "alice", "wrong-pw"));
  auto wrong = Pull(base::Context(), reference, work_.join("out.tar.gz"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message().find("wrong-pw"), std::string::npos);

  work_.write("docker/config.json", ocitest::AuthsConfig(reg->host(), "alice", "s3cret-pw"));
  auto digest = Pull(base::Context(), reference, work_.join("out.tar.gz"));
  ASSERT_TRUE(digest.ok()) << digest.error().message();
  checkArchive(work_.join("out.tar.gz"), *digest);
}

TEST_F(SecuredPullTest, BasicLoginFromACredentialHelper) {
  auto reg = ocitest::Registry::Start({.tls = false, .user = "bob", .password = "helper-pw"});
  zvtest::TempDir layout;
  ocitest::BuildLayout(layout.join("l"), {"linux/amd64"}, {2048}, 9, "t");
  ASSERT_EQ(reg->push(layout.join("l"), "t", "private"), "");
  std::string bin = work_.mkdir("bin");
  work_.write(
      "bin/docker-credential-test",
      "#!/bin/sh\nread server\n[ \"$server\" = \"" + reg->host() +
          "\" ] || { echo 'credentials not found in native keychain'; exit 1; }\n"
          "printf '{\"ServerURL\":\"%s\",\"Username\":\"bob\",\"Secret\":\"helper-pw\"}' \"$server\"\n",
      0755);
  ScopedEnv path("PATH", bin + ":" + base::Getenv("PATH"));
  work_.write("docker/config.json", R"({"credHelpers":{")" + reg->host() + R"(":"test"}})");
  auto digest = Pull(base::Context(), reg->host() + "/private:t", work_.join("out.tar.gz"));
  ASSERT_TRUE(digest.ok()) << digest.error().message();
  checkArchive(work_.join("out.tar.gz"), *digest);
}

// A loopback front that asks for a Bearer token from a realm on another port
// and forwards authorized requests to the plain registry.
class TokenFront {
 public:
  TokenFront(std::string upstream, std::string user, std::string password)
      : upstream_(std::move(upstream)), basic_("Basic " + oci::Base64Encode(user + ":" + password)) {
    tokenPort_ = tokens_.bind_to_any_port("127.0.0.1");
    frontPort_ = front_.bind_to_any_port("127.0.0.1");
    tokens_.Get("/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      realmAuth_.push_back(req.get_header_value("Authorization"));
      scopes_.push_back(req.get_param_value("scope"));
      if (req.get_header_value("Authorization") != basic_ || req.get_param_value("service") != "zv-test") {
        res.status = 401;
        return;
      }
      res.set_content(R"({"token":"good-token"})", "application/json");
    });
    front_.Get(R"(/v2/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        frontAuth_.push_back(req.get_header_value("Authorization"));
      }
      if (req.get_header_value("Authorization") != "Bearer good-token") {
        res.status = 401;
        res.set_header("WWW-Authenticate", "Bearer realm=\"http://127.0.0.1:" + std::to_string(tokenPort_) +
                                               "/token\",service=\"zv-test\",scope=\"repository:x:pull\"");
        return;
      }
      httplib::Client up("http://" + upstream_);
      httplib::Headers h;
      if (req.has_header("Accept")) h.emplace("Accept", req.get_header_value("Accept"));
      auto r = up.Get(req.path, h);
      if (!r) {
        res.status = 502;
        return;
      }
      res.status = r->status;
      res.set_content(r->body, r->get_header_value("Content-Type"));
    });
    t1_ = std::thread([this] { tokens_.listen_after_bind(); });
    t2_ = std::thread([this] { front_.listen_after_bind(); });
    while (!tokens_.is_running() || !front_.is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TokenFront() {
    base::http::Transport::Default()->closeIdle();  // kept-alive connections would delay stop()
    tokens_.stop();
    front_.stop();
    t1_.join();
    t2_.join();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(frontPort_); }
  std::vector<std::string> realmAuth() {
    std::lock_guard lock(mu_);
    return realmAuth_;
  }
  std::vector<std::string> frontAuth() {
    std::lock_guard lock(mu_);
    return frontAuth_;
  }
  std::vector<std::string> scopes() {
    std::lock_guard lock(mu_);
    return scopes_;
  }

 private:
  std::string upstream_, basic_;
  httplib::Server tokens_, front_;
  int tokenPort_ = 0, frontPort_ = 0;
  std::thread t1_, t2_;
  std::mutex mu_;
  std::vector<std::string> realmAuth_, frontAuth_, scopes_;
};

TEST_F(SecuredPullTest, BearerTokenGoesOnlyToTheRegistry) {
  TokenFront front(registry_->host(), "carol", "tok-pw");
  work_.write("docker/config.json", ocitest::AuthsConfig(front.host(), "carol", "tok-pw"));
  auto digest = Pull(base::Context(), front.host() + "/multi:v2", work_.join("out.tar.gz"));
  ASSERT_TRUE(digest.ok()) << digest.error().message();
  checkArchive(work_.join("out.tar.gz"), *digest);
  for (const std::string& a : front.realmAuth()) EXPECT_FALSE(a.starts_with("Bearer")) << a;
  ASSERT_FALSE(front.scopes().empty());
  EXPECT_EQ(front.scopes()[0], "repository:multi:pull");
  bool sawBearer = false;
  for (const std::string& a : front.frontAuth()) {
    EXPECT_FALSE(a.starts_with("Basic")) << "the login went to the registry instead of the realm";
    sawBearer = sawBearer || a == "Bearer good-token";
  }
  EXPECT_TRUE(sawBearer);
}

TEST_F(SecuredPullTest, BearerRefusedWithoutLogin) {
  TokenFront front(registry_->host(), "carol", "tok-pw");
  auto digest = Pull(base::Context(), front.host() + "/multi:v2", work_.join("out.tar.gz"));
  ASSERT_FALSE(digest.ok());
  EXPECT_NE(digest.error().message().find("fetch token from 127.0.0.1"), std::string::npos)
      << digest.error().message();
}

TEST(TarGzipTest, EntriesAreDeterministicAndOrdered) {
  zvtest::TempDir dir;
  dir.write("tree/b/z.txt", "zz", 0600);
  dir.write("tree/b/a.txt", "a");
  dir.write("tree/a.txt", std::string(70000, 'x'), 0755);
  dir.mkdir("tree/c");
  auto one = tarGzip(dir.join("tree"), dir.join("one.tar.gz"));
  ASSERT_TRUE(one.ok()) << one.error().message();
  auto tar = zvtest::Gunzip(readAll(dir.join("one.tar.gz")));
  ASSERT_TRUE(tar.has_value());
  EXPECT_EQ(oci::DigestOf(*tar), "sha256:" + *one);
  EXPECT_EQ(tarNames(*tar), (std::vector<std::string>{"a.txt", "b/", "b/a.txt", "b/z.txt", "c/"}));
  // Header fields: a fixed mode (a.txt is 0755 on disk), mtime and ids 0, no owner names.
  const char* h = tar->data();
  EXPECT_EQ(std::string(h + 100, 7), "0000644");
  EXPECT_EQ(std::string(h + 108, 7), "0000000");
  EXPECT_EQ(std::string(h + 116, 7), "0000000");
  EXPECT_EQ(std::string(h + 136, 11), "00000000000");
  EXPECT_EQ(h[265], '\0');
  EXPECT_EQ(h[297], '\0');
  // gzip header: mtime 0, OS unknown.
  std::string gz = readAll(dir.join("one.tar.gz"));
  EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0'));
  EXPECT_EQ(static_cast<unsigned char>(gz[9]), 255);

  ::utime(dir.join("tree/b/a.txt").c_str(), nullptr);
  auto two = tarGzip(dir.join("tree"), dir.join("two.tar.gz"));
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(*one, *two);
}

struct ModeCase {
  std::string name;
  int mode;  // on disk
  bool directory;
  std::string written;
};

class TarGzipModeTest : public testing::TestWithParam<ModeCase> {};

TEST_P(TarGzipModeTest, ModesAreFixed) {
  const ModeCase& c = GetParam();
  zvtest::TempDir dir;
  std::string path = c.directory ? dir.mkdir("tree/entry") : dir.write("tree/entry", "x");
  ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.mode)), 0);
  auto sum = tarGzip(dir.join("tree"), dir.join("out.tar.gz"));
  ::chmod(path.c_str(), 0755);  // so that the directory can be removed
  ASSERT_TRUE(sum.ok()) << sum.error().message();
  auto modes = tarModes(*zvtest::Gunzip(readAll(dir.join("out.tar.gz"))));
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_EQ(modes[0].second, c.written);
}

INSTANTIATE_TEST_SUITE_P(Cases, TarGzipModeTest,
                         testing::Values(ModeCase{"PrivateFile", 0600, false, "0000644"},
                                         ModeCase{"ExecutableFile", 0755, false, "0000644"},
                                         ModeCase{"GroupWritableFile", 0664, false, "0000644"},
                                         ModeCase{"SetUidFile", 04755, false, "0000644"},
                                         ModeCase{"PrivateDirectory", 0700, true, "0000755"},
                                         ModeCase{"OpenDirectory", 0777, true, "0000755"},
                                         ModeCase{"StickyDirectory", 01777, true, "0000755"}),
                         [](const auto& info) { return info.param.name; });

TEST(TarGzipTest, UnwritableDestinationFails) {
  zvtest::TempDir dir;
  dir.mkdir("tree");
  auto r = tarGzip(dir.join("tree"), dir.join("missing/out.tar.gz"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "open " + dir.join("missing/out.tar.gz") + ": no such file or directory");
}

TEST(TarGzipTest, MissingDirectoryFailsAndKeepsTheFile) {
  zvtest::TempDir dir;
  auto r = tarGzip(dir.join("absent"), dir.join("out.tar.gz"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(std::filesystem::exists(dir.join("out.tar.gz")));
}

}  // namespace
}  // namespace zv::ocipull

namespace zv::ocipull {
namespace {

using ocitest::StallingRegistry;

class StalledPullTest : public testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<ScopedEnv>("TMPDIR", work_.mkdir("tmp"));
    docker_ = std::make_unique<ScopedEnv>("DOCKER_CONFIG", work_.mkdir("docker"));
  }
  void TearDown() override {
    EXPECT_FALSE(leftovers(work_.join("tmp"))) << "a zv-oci-* directory was left behind";
  }
  zvtest::TempDir work_;
  std::unique_ptr<ScopedEnv> tmp_, docker_;
};

TEST_F(StalledPullTest, AStalledBlobIsAbandoned) {
  StallingRegistry reg;
  PullOptions opts;
  opts.registry.stallTimeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto digest = Pull(base::Context(), reg.host() + "/app:v1", work_.join("out.tar.gz"), opts);
  ASSERT_FALSE(digest.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_NE(digest.error().message().find("no progress for 300ms"), std::string::npos)
      << digest.error().message();
}

TEST_F(StalledPullTest, CancelDuringABlobLeavesNothing) {
  StallingRegistry reg;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto digest = Pull(ctx, reg.host() + "/app:v1", work_.join("out.tar.gz"));
  ASSERT_FALSE(digest.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(digest.error().message(), "pull " + reg.host() + "/app:v1: context canceled");
}

}  // namespace
}  // namespace zv::ocipull

namespace zv::ocipull {
namespace {

using ocitest::LayoutRegistry;

// Pulls from an in-process registry serving a layout built here.
class LayoutPullTest : public testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<ScopedEnv>("TMPDIR", work_.mkdir("tmp"));
    docker_ = std::make_unique<ScopedEnv>("DOCKER_CONFIG", work_.mkdir("docker"));
  }
  void TearDown() override {
    EXPECT_FALSE(leftovers(work_.join("tmp"))) << "a zv-oci-* directory was left behind";
  }
  zvtest::TempDir work_;
  std::unique_ptr<ScopedEnv> tmp_, docker_;
};

// The layout is written under the process's umask; the archive must not show it.
TEST_F(LayoutPullTest, TheArchiveDoesNotDependOnTheUmask) {
  ocitest::BuildLayout(work_.join("src"), {"linux/amd64", "linux/arm64"}, {3000}, 11, "v1");
  LayoutRegistry reg(work_.join("src"));
  std::string first;
  for (mode_t mask : {022, 077, 027, 002}) {
    SCOPED_TRACE(mask);
    std::string dest = work_.join("out-" + std::to_string(mask) + ".tar.gz");
    mode_t old = ::umask(mask);
    auto digest = Pull(base::Context(), reg.host() + "/app:v1", dest);
    ::umask(old);
    ASSERT_TRUE(digest.ok()) << digest.error().message();
    std::string bytes = readAll(dest);
    if (first.empty()) first = bytes;
    EXPECT_EQ(bytes, first) << "another archive under umask " << mask;
    auto modes = tarModes(*zvtest::Gunzip(bytes));
    ASSERT_FALSE(modes.empty());
    for (const auto& [name, mode] : modes)
      EXPECT_EQ(mode, name.ends_with("/") ? "0000755" : "0000644") << name;
  }
}

struct NestCase {
  std::string name;
  std::vector<std::string> platforms;  // of the wrapped layout: several make it an index
  std::string declared;                // the outer entry's media type, when it lies
  bool refused;
};

class NestedIndexTest : public LayoutPullTest, public testing::WithParamInterface<NestCase> {};

TEST_P(NestedIndexTest, AnIndexOfIndexesIsNotForwarded) {
  const NestCase& c = GetParam();
  std::string inner = ocitest::BuildLayout(work_.join("src"), c.platforms, {2000}, 12, "v1");
  std::string outer = ocitest::NestLayout(work_.join("src"), "v1", c.declared);
  LayoutRegistry reg(work_.join("src"));
  std::string reference = reg.host() + "/app:v1";
  auto digest = Pull(base::Context(), reference, work_.join("out.tar.gz"));
  if (!c.refused) {
    ASSERT_TRUE(digest.ok()) << digest.error().message();
    return;
  }
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(digest.error().message(), "pull " + reference + ": manifest " + outer + ": entry " + inner +
                                          " is an image index itself, which an image archive cannot hold");
}

INSTANTIATE_TEST_SUITE_P(Cases, NestedIndexTest,
                         testing::Values(NestCase{"IndexOfAnImage", {"linux/amd64"}, "", false},
                                         NestCase{"IndexOfAnIndex", {"linux/amd64", "linux/arm64"}, "", true},
                                         NestCase{"IndexOfAnIndexDeclaredAsAnImage",
                                                  {"linux/amd64", "linux/arm64"},
                                                  "application/vnd.oci.image.manifest.v1+json",
                                                  true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zv::ocipull
