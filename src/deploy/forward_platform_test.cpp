// Forwarding with the real pieces: Debian's docker-registry on loopback filled
// with skopeo, a fake engine on a Unix socket for the engine check, a fake
// docker program on PATH, and the dev platform in-process, whose upload check
// hashes every forwarded archive's tar stream against the manifest.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/http.h"
#include "bundle/pack.h"
#include "cli/deploy.h"
#include "cli/prompt.h"
#include "cli/root.h"
#include "deploy/forward.h"
#include "dockerhost/dockerhost.h"
#include "oci/digest.h"
#include "oci/testing/fixtures.h"
#include "tests/support/process.h"
#include "tools/devplatform/devplatform.h"
#include "tools/devplatform/state.h"
#include "upload/upload.h"
#include "zvclient/client/client.h"

namespace zv::deploy {
namespace {

using Names = std::vector<std::string>;

using zv::ocitest::FakeEngine;

using ocitest::StallingRegistry;

class ForwardPlatformTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!ocitest::HaveProgram("docker-registry") || !ocitest::HaveProgram("skopeo"))
      GTEST_SKIP() << "docker-registry and skopeo are needed (scripts/install-deps installs them)";
    cli::resetAnswerReader();
    env_.push_back(std::make_unique<zvtest::ScopedEnv>("TMPDIR", tmp_));
    env_.push_back(std::make_unique<zvtest::ScopedEnv>("DOCKER_CONFIG", dir_.mkdir("docker-config")));
    env_.push_back(std::make_unique<zvtest::ScopedEnv>("DOCKER_HOST", "unix://" + socket_));
    // docker knows the images whose reference holds "local" (an arm64 copy when it
    // also holds "arm"); its save writes a tar.
    dir_.write("payload/manifest.json", R"([{"Config":"c.json","RepoTags":["local"]}])");
    dir_.write("payload/c.json", R"({"os":"linux","architecture":"amd64"})");
    dir_.write("bin/docker",
               "#!/bin/sh\n"
               "for a in \"$@\"; do ref=$a; done\n"
               "case \"$ref\" in *local*) ;; *)\n"
               "  [ \"$1\" = pull ] && echo 'Error response from daemon: manifest unknown' >&2\n"
               "  exit 1 ;;\n"
               "esac\n"
               "case \"$1\" in\n"
               "  image) [ \"$3\" = --format ] || exit 0\n"
               "    case \"$ref\" in *arm*) echo linux/arm64 ;; *) echo linux/amd64 ;; esac; exit 0 ;;\n"
               "  save) exec tar -cf - -C '" +
                   dir_.join("payload") +
                   "' . ;;\n"
                   "esac\n"
                   "exit 1\n",
               0755);
    env_.push_back(std::make_unique<zvtest::ScopedEnv>("PATH", dir_.join("bin") + ":/usr/bin:/bin"));
    engine_ = std::make_unique<FakeEngine>(socket_);

    registry_ = ocitest::Registry::Start();
    ocitest::BuildLayout(layouts_.join("app"), {"linux/amd64"}, {40000, 3000}, 7, "v1");
    ocitest::BuildLayout(layouts_.join("base"), {"linux/amd64", "linux/arm64"}, {20000}, 9, "v1");
    ASSERT_EQ(registry_->push(layouts_.join("app"), "v1", "app"), "");
    ASSERT_EQ(registry_->push(layouts_.join("base"), "v1", "base"), "");

    devplatform::Options o;
    o.step = std::chrono::milliseconds(20);
    o.ping = std::chrono::milliseconds(100);
    o.statePath = statePath_ = dir_.join("platform-state.json");
    platform_ = std::make_unique<devplatform::Server>(o);
    auto u = platform_->Start();
    ASSERT_TRUE(u.ok()) << u.error().message();
    url_ = *u;
  }
  void TearDown() override {
    transport_.reset();
    if (platform_) platform_->Stop();
    cli::resetAnswerReader();
  }

  // A run on the shell's prompts, answered from input.
  DeployRun runWith(const std::string& input) {
    in_ = std::make_unique<base::StringReader>(input);
    cmd_ = std::make_unique<cli::Command>("zv", "");
    cmd_->SetIO({in_.get(), &out_, &err_});
    return run();
  }
  DeployRun run() const {
    DeployRun r = cli::deployRun(*cmd_, settings_);
    // The engine check allows the fake engine 2 s; a machine starved by the
    // other tests can miss that once, which would be read as "no engine".
    r.stages.forwarding.preflight = [](const base::Context& ctx) {
      base::Result<bool> answered = dockerhost::Preflight(ctx);
      for (int i = 0; i < 2 && !(answered.ok() && *answered) && !ctx.err(); ++i)
        answered = dockerhost::Preflight(ctx);
      return answered;
    };
    return r;
  }
  std::string ref(const std::string& repo) const { return registry_->host() + "/" + repo + ":v1"; }
  size_t files() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp_)) {
      std::string name = e.path().filename().string();
      n += name.starts_with("zv-forward-") || name.starts_with("zv-oci-") ? 1 : 0;
    }
    return n;
  }
  bundle::Context context(const std::string& service, const std::string& dockerfile) {
    dir_.write("src/" + service + "/Dockerfile", dockerfile);
    dir_.write("src/" + service + "/main.txt", "hello from " + service + "\n");
    bundle::Context c;
    c.Service = service;
    c.ContextDir = dir_.join("src/" + service);
    c.Dockerfile = "Dockerfile";
    auto p = bundle::packContext(base::Context::Background(), c.ContextDir);
    EXPECT_TRUE(p.ok()) << p.error().message();
    if (p.ok()) {
      c.SHA256 = p->digest;
      c.TarGz = std::move(p->archive);
    }
    return c;
  }
  base::Result<upload::Deployment> upload(const bundle::Bundle& b,
                                          const std::vector<upload::ForwardedImage>& images) {
    auto client = zvclient::client::Client::New(url_, platform_->Token(), transport_);
    return upload::Bundle(base::Context(), client, "web", "main", "", b, images, false, {});
  }
  devplatform::Revision recorded(const upload::Deployment& d) {
    auto state = devplatform::LoadState(statePath_);
    EXPECT_TRUE(state.ok() && state->has_value());
    if (!state.ok() || !state->has_value()) return {};
    for (const auto& app : (*state)->applications)
      for (const auto& r : app.revisions)
        if (r.id == d.ID) return r;
    ADD_FAILURE() << "the platform recorded no revision " << d.ID;
    return {};
  }

  zvtest::TempDir dir_, layouts_;
  std::string tmp_ = dir_.mkdir("tmp");
  std::string socket_ = dir_.join("engine.sock");
  std::vector<std::unique_ptr<zvtest::ScopedEnv>> env_;
  std::unique_ptr<FakeEngine> engine_;
  std::unique_ptr<ocitest::Registry> registry_;
  std::unique_ptr<devplatform::Server> platform_;
  std::shared_ptr<base::http::Transport> transport_ = std::make_shared<base::http::Transport>();
  std::string url_, statePath_;
  cli::Settings settings_;
  std::unique_ptr<base::StringReader> in_;
  std::unique_ptr<cli::Command> cmd_;
  base::StringWriter out_, err_;
};

TEST_F(ForwardPlatformTest, RegistryArchivesPassThePlatformsDigestCheck) {
  bundle::Bundle b;
  b.ComposeYAML =
      "services:\n  api:\n    build: ./api\n  db:\n    image: postgres:16\n  job:\n    build: ./job\n"
      "  web:\n    image: " +
      ref("app") + "\n  worker:\n    image: " + ref("app") + "\n";
  b.Contexts = {context("api", "FROM " + ref("base") + "\nCOPY . /app\n"),
                context("job", "FROM " + ref("base") + " AS build\nRUN true\n")};
  b.PullImages = {{"db", "postgres:16"}, {"web", ref("app")}, {"worker", ref("app")}};
  {
    ForwardedImages images = forwardImages(runWith("y\ny\n"), base::Context(), b.PullImages);
    ForwardArchives bases = forwardBaseImages(run(), base::Context(), b);
    EXPECT_EQ(out_.str(),
              "Services \"web\", \"worker\" use \"" + ref("app") +
                  "\", which the platform may not be able to pull on its own.\n"
                  "Forward the copy on this machine? (uploaded once, as-is \u2014 not yet scanned for "
                  "malware) [Y/n] Pulling " +
                  ref("app") +
                  "\u2026\n"
                  "Services \"api\", \"job\" build FROM \"" +
                  ref("base") +
                  "\", which the platform may not be able to pull on its own.\n"
                  "Forward the copy on this machine? (uploaded once, as-is \u2014 the image it builds "
                  "is scanned) [Y/n] Pulling " +
                  ref("base") + "\u2026\n");
    EXPECT_EQ(err_.str(), "");
    ASSERT_EQ(images.records.size(), 2u);
    EXPECT_EQ(images.records[0].TarGzPath, images.records[1].TarGzPath);
    EXPECT_EQ(images.archives.Paths().size(), 1u);
    ASSERT_EQ(bases.Paths().size(), 1u);
    for (const auto& c : b.Contexts) {
      ASSERT_EQ(c.AdditionalContexts.size(), 1u);
      EXPECT_EQ(c.AdditionalContexts[0].Name, ref("base"));
      EXPECT_EQ(c.AdditionalContexts[0].ImagePath, bases.Paths()[0]);
    }
    EXPECT_EQ(files(), 2u);

    auto d = upload(b, images.records);
    ASSERT_TRUE(d.ok()) << d.error().message();
    devplatform::Revision r = recorded(*d);
    EXPECT_EQ(r.services, (Names{"api", "db", "job", "web", "worker"}));
    EXPECT_EQ(r.built, (Names{"api", "job"}));
  }
  EXPECT_EQ(files(), 0u);
}

TEST_F(ForwardPlatformTest, ATamperedArchiveIsRefused) {
  settings_.yes = true;
  ForwardedImages images = forwardImages(runWith(""), base::Context(), {{"web", ref("app")}});
  ASSERT_EQ(images.records.size(), 1u);
  images.records[0].ContextSHA256 = std::string(64, '0');
  bundle::Bundle b;
  b.ComposeYAML = "services:\n  web:\n    image: " + ref("app") + "\n";
  auto d = upload(b, images.records);
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().message().find("hashes to"), std::string::npos) << d.error().message();
}

TEST_F(ForwardPlatformTest, TheDockerFallbackIsAccepted) {
  settings_.yes = true;
  bundle::Bundle b;
  b.ComposeYAML = "services:\n  web:\n    image: " + ref("local") + "\n";
  b.PullImages = {{"web", ref("local")}};
  {
    ForwardedImages images = forwardImages(runWith(""), base::Context(), b.PullImages);
    EXPECT_EQ(err_.str(), "");
    ASSERT_EQ(images.records.size(), 1u);
    EXPECT_EQ(images.records[0].ContextSHA256.size(), 64u);
    EXPECT_EQ(files(), 1u);
    auto d = upload(b, images.records);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(recorded(*d).services, Names{"web"});
  }
  EXPECT_EQ(files(), 0u);
}

TEST_F(ForwardPlatformTest, AWrongPlatformCopyIsWarnedAboutAndStillForwarded) {
  settings_.yes = true;
  bundle::Bundle b;
  b.ComposeYAML = "services:\n  web:\n    image: " + ref("local-arm") + "\n";
  b.PullImages = {{"web", ref("local-arm")}};
  ForwardedImages images = forwardImages(runWith(""), base::Context(), b.PullImages);
  EXPECT_EQ(err_.str(),
            "warning: zv could not pull every platform of " + ref("local-arm") +
                " from its registry.\n"
                "The copy on this machine is for linux/arm64, but the build worker runs linux/amd64.\n"
                "A copy for the wrong platform fails the build on its first RUN step.\n");
  ASSERT_EQ(images.records.size(), 1u);
  auto d = upload(b, images.records);
  ASSERT_TRUE(d.ok()) << d.error().message();
}

TEST_F(ForwardPlatformTest, ADockerImageContextTravelsUnderItsName) {
  bundle::Bundle b;
  b.ComposeYAML =
      "services:\n  api:\n    build:\n      context: ./api\n      additional_contexts:\n"
      "        base: docker-image://" +
      ref("base") + "\n";
  b.Contexts = {context("api", "FROM base\nCOPY . /app\n")};
  bundle::AdditionalContext ac;
  ac.Name = "base";
  ac.Reference = "docker-image://" + ref("base");
  b.Contexts[0].AdditionalContexts = {ac};
  {
    ForwardArchives bases = forwardBaseImages(runWith("yes\n"), base::Context(), b);
    ASSERT_EQ(bases.Paths().size(), 1u);
    const bundle::AdditionalContext& got = b.Contexts[0].AdditionalContexts.at(0);
    EXPECT_EQ(got.Name, "base");
    EXPECT_EQ(got.Reference, "docker-image://" + ref("base"));
    EXPECT_EQ(got.Kind, "image");
    EXPECT_EQ(got.ImagePath, bases.Paths()[0]);
    auto d = upload(b, {});
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(recorded(*d).built, Names{"api"});
  }
  EXPECT_EQ(files(), 0u);
}

struct NothingCase {
  std::string name;
  std::string input;
  std::string image;  // repository in the test registry
  bool engine;
  bool asked;
  // Said on standard error: the question could not be answered.
  std::string warned = "";
};

class ForwardNothingTest : public ForwardPlatformTest, public testing::WithParamInterface<NothingCase> {};

TEST_P(ForwardNothingTest, LeavesNothingBehind) {
  const NothingCase& c = GetParam();
  std::unique_ptr<zvtest::ScopedEnv> host;
  if (!c.engine)
    host = std::make_unique<zvtest::ScopedEnv>("DOCKER_HOST", "unix://" + dir_.join("absent.sock"));
  bundle::Bundle b;
  b.Contexts = {context("api", "FROM " + ref(c.image) + "\n")};
  ForwardedImages images = forwardImages(runWith(c.input), base::Context(), {{"web", ref(c.image)}});
  ForwardArchives bases = forwardBaseImages(run(), base::Context(), b);
  EXPECT_TRUE(images.records.empty());
  EXPECT_TRUE(bases.Paths().empty());
  EXPECT_TRUE(b.Contexts[0].AdditionalContexts.empty());
  EXPECT_EQ(out_.str().empty(), !c.asked) << out_.str();
  std::string warned = c.warned;
  for (size_t at; (at = warned.find("<IMAGE>")) != std::string::npos;) warned.replace(at, 7, ref(c.image));
  EXPECT_EQ(err_.str(), warned);
  EXPECT_EQ(files(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForwardNothingTest,
    testing::Values(
        NothingCase{"Declined", "n\nno\n", "app", true, true},
        NothingCase{"ClosedInput", "", "app", true, true,
                    std::string("warning: <IMAGE> was not forwarded: no answer available (stdin is empty "
                                "or closed) \u2014 pass --yes to forward images without asking\n") +
                        "warning: <IMAGE> was not forwarded: no answer available (stdin is empty or "
                        "closed) \u2014 pass --yes to forward images without asking\n"},
        NothingCase{"NoEngine", "y\ny\n", "app", false, false},
        // docker pull might fetch it: asked, then pulled in vain.
        NothingCase{"UnknownImage", "y\ny\n", "unknown", true, true,
                    "warning: could not forward <IMAGE> for \"web\": docker pull <IMAGE>: exit status 1 "
                    "(Error response from daemon: manifest unknown)\n"
                    "warning: could not forward <IMAGE> for \"api\": docker pull <IMAGE>: exit status 1 "
                    "(Error response from daemon: manifest unknown)\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ForwardPlatformTest, ACancelledPullLeavesNothingBehind) {
  StallingRegistry stalling;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  settings_.yes = true;
  auto start = std::chrono::steady_clock::now();
  ForwardedImages images =
      forwardImages(runWith(""), ctx, {{"web", stalling.host() + "/app:v1"}, {"worker", ref("app")}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(images.records.empty());
  EXPECT_EQ(out_.str(), "Pulling " + stalling.host() + "/app:v1\u2026\n");
  EXPECT_EQ(files(), 0u);
}

// The same image run by a service and built from by two: asked about, pulled
// and packed once, and the platform takes the one archive as the service's
// image part and as both builds' additional contexts.
TEST_F(ForwardPlatformTest, AnImageRunAndBuiltFromTravelsAsOneArchive) {
  bundle::Bundle b;
  b.ComposeYAML =
      "services:\n  api:\n    build: ./api\n  job:\n    build: ./job\n  web:\n    image: " + ref("base") +
      "\n";
  b.Contexts = {context("api", "FROM " + ref("base") + "\nCOPY . /app\n"),
                context("job", "FROM " + ref("base") + " AS build\nRUN true\n")};
  b.PullImages = {{"web", ref("base")}};
  {
    ForwardedImages forwarded = forwardBundle(runWith("y\n"), base::Context(), b);
    EXPECT_EQ(out_.str(),
              "Service \"web\" uses and services \"api\", \"job\" build FROM \"" + ref("base") +
                  "\", which the platform may not be able to pull on its own.\n"
                  "Forward the copy on this machine? (uploaded once, as-is \u2014 not yet scanned "
                  "for malware) [Y/n] Pulling " +
                  ref("base") + "\u2026\n");
    EXPECT_EQ(err_.str(), "");
    ASSERT_EQ(forwarded.records.size(), 1u);
    const std::string path = forwarded.records[0].TarGzPath;
    EXPECT_EQ(forwarded.archives.Paths(), Names{path});
    for (const auto& c : b.Contexts) {
      ASSERT_EQ(c.AdditionalContexts.size(), 1u);
      EXPECT_EQ(c.AdditionalContexts[0].ImagePath, path);
      EXPECT_EQ(c.AdditionalContexts[0].SHA256, forwarded.records[0].ContextSHA256);
    }
    EXPECT_EQ(files(), 1u);
    auto d = upload(b, forwarded.records);
    ASSERT_TRUE(d.ok()) << d.error().message();
    devplatform::Revision r = recorded(*d);
    EXPECT_EQ(r.services, (Names{"api", "job", "web"}));
    EXPECT_EQ(r.built, (Names{"api", "job"}));
  }
  EXPECT_EQ(files(), 0u);
}

}  // namespace
}  // namespace zv::deploy
