#include "forward/forward.h"

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/env.h"
#include "oci/testing/fixtures.h"
#include "tests/support/process.h"

namespace zv::forward {
namespace {

using zvtest::ScopedEnv;

struct LooksCase {
  std::string ref;
  bool forwardable;
};

class LooksForwardableTest : public testing::TestWithParam<LooksCase> {};

TEST_P(LooksForwardableTest, Decides) { EXPECT_EQ(LooksForwardable(GetParam().ref), GetParam().forwardable); }

INSTANTIATE_TEST_SUITE_P(
    Cases, LooksForwardableTest,
    testing::Values(LooksCase{"postgres:16", false}, LooksCase{"library/nginx", false},
                    LooksCase{"docker.io/library/nginx", false}, LooksCase{"index.docker.io/x/y", false},
                    LooksCase{"registry-1.docker.io/x/y", false}, LooksCase{"localhost/app", true},
                    LooksCase{"localhost:5000/app", true}, LooksCase{"10.0.0.5:5000/team/app:1", true},
                    LooksCase{"10.0.0.5:5000/team/app:1@sha256:" + std::string(64, 'a'), true},
                    LooksCase{"Docker.io/x/y", true}, LooksCase{"ghcr.io/o/app", true},
                    LooksCase{"app@sha256:" + std::string(64, 'a'), false}, LooksCase{"", false}));

TEST(GroupByImageTest, GroupsForwardableImagesInOrder) {
  std::vector<bundle::ImageService> services = {{"api", "localhost:5000/app:1"},
                                                {"db", "postgres:16"},
                                                {"web", "ghcr.io/o/web"},
                                                {"worker", "localhost:5000/app:1"},
                                                {"other", "localhost:5000/app:2"}};
  EXPECT_EQ(groupByImage(services), (std::vector<imageGroup>{{"localhost:5000/app:1", {"api", "worker"}},
                                                             {"ghcr.io/o/web", {"web"}},
                                                             {"localhost:5000/app:2", {"other"}}}));
  EXPECT_TRUE(groupByImage({{"db", "postgres:16"}}).empty());
}

TEST(QuoteListTest, QuotesAndJoins) {
  EXPECT_EQ(quoteList({"web"}), R"("web")");
  EXPECT_EQ(quoteList({"web", "worker"}), R"("web", "worker")");
  EXPECT_EQ(quoteList({"a\"b", "c\nd"}), R"("a\"b", "c\nd")");
  EXPECT_EQ(quoteList({}), "");
}

TEST(AttachBaseImageTest, ReplacesANamedContextInPlace) {
  bundle::Context c;
  bundle::AdditionalContext a;
  a.Name = "base";
  a.Reference = "docker-image://localhost:5000/base:1";
  bundle::AdditionalContext z;
  z.Name = "zz";
  z.Local = true;
  c.AdditionalContexts = {a, z};
  attachBaseImage(c, "base", {"web", "localhost:5000/base:1", "abc", "/tmp/zv-forward-1.tar.gz"});
  ASSERT_EQ(c.AdditionalContexts.size(), 2u);
  const auto& got = c.AdditionalContexts[0];
  EXPECT_EQ(got.Name, "base");
  EXPECT_EQ(got.Kind, "image");
  EXPECT_EQ(got.SHA256, "abc");
  EXPECT_EQ(got.ImagePath, "/tmp/zv-forward-1.tar.gz");
  EXPECT_EQ(got.Reference, "docker-image://localhost:5000/base:1");
  EXPECT_TRUE(got.Uploaded());
  EXPECT_EQ(c.AdditionalContexts[1].Name, "zz");
}

TEST(AttachBaseImageTest, AppendsAndSortsANewOne) {
  bundle::Context c;
  bundle::AdditionalContext m;
  m.Name = "m";
  bundle::AdditionalContext z;
  z.Name = "z";
  c.AdditionalContexts = {m, z};
  attachBaseImage(c, "localhost:5000/base:1", {"web", "localhost:5000/base:1", "abc", "/tmp/x.tar.gz"});
  ASSERT_EQ(c.AdditionalContexts.size(), 3u);
  EXPECT_EQ(c.AdditionalContexts[0].Name, "localhost:5000/base:1");
  EXPECT_EQ(c.AdditionalContexts[0].Kind, "image");
  EXPECT_FALSE(c.AdditionalContexts[0].Local);
  EXPECT_EQ(c.AdditionalContexts[0].Reference, "");
  EXPECT_EQ(c.AdditionalContexts[1].Name, "m");
  EXPECT_EQ(c.AdditionalContexts[2].Name, "z");
}

TEST(GroupBaseImagesTest, OneGroupForABaseUsedByTwoServices) {
  zvtest::TempDir dir;
  dir.write("a/Dockerfile", "FROM localhost:5000/base:1\nRUN true\n");
  dir.write("b/Dockerfile", "FROM localhost:5000/base:1 AS build\nFROM postgres:16\n");
  dir.write("c/Dockerfile", "FROM base\n");
  bundle::Context a, b, c, broken;
  a.Service = "api";
  a.ContextDir = dir.join("a");
  a.Dockerfile = "Dockerfile";
  b.Service = "web";
  b.ContextDir = dir.join("b");
  b.Dockerfile = "Dockerfile";
  broken.Service = "broken";
  broken.ContextDir = dir.join("missing");
  broken.Dockerfile = "Dockerfile";
  c.Service = "worker";
  c.ContextDir = dir.join("c");
  c.Dockerfile = "Dockerfile";
  bundle::AdditionalContext ac;
  ac.Name = "base";
  ac.Reference = "docker-image://localhost:5000/base:1";
  c.AdditionalContexts = {ac};
  auto groups = groupBaseImages({a, broken, b, c});
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].image, "localhost:5000/base:1");
  EXPECT_EQ(groups[0].services, (std::vector<std::string>{"api", "web", "worker"}));
  EXPECT_EQ(groups[0].uses, (std::vector<baseImageUse>{
                                {0, "localhost:5000/base:1"}, {2, "localhost:5000/base:1"}, {3, "base"}}));
}

TEST(MergeOffersTest, OneOfferPerDistinctImage) {
  std::vector<imageGroup> images = {{"localhost:5000/app:1", {"web", "worker"}}, {"ghcr.io/o/web", {"site"}}};
  std::vector<baseImageGroup> bases = {
      {"localhost:5000/base:1", {"job"}, {{2, "localhost:5000/base:1"}}},
      {"localhost:5000/app:1", {"api", "job"}, {{0, "localhost:5000/app:1"}, {2, "app"}}}};
  EXPECT_EQ(
      mergeOffers(images, bases),
      (std::vector<imageOffer>{{"localhost:5000/app:1",
                                {"web", "worker"},
                                {"api", "job"},
                                {{0, "localhost:5000/app:1"}, {2, "app"}}},
                               {"ghcr.io/o/web", {"site"}, {}, {}},
                               {"localhost:5000/base:1", {}, {"job"}, {{2, "localhost:5000/base:1"}}}}));
  EXPECT_EQ(
      mergeOffers({}, {bases[0]}),
      (std::vector<imageOffer>{{"localhost:5000/base:1", {}, {"job"}, {{2, "localhost:5000/base:1"}}}}));
  EXPECT_TRUE(mergeOffers({}, {}).empty());
}

// Staging with replaced hooks: which path is taken and what is left on disk.
class StageTest : public testing::Test {
 protected:
  void SetUp() override { tmp_ = std::make_unique<ScopedEnv>("TMPDIR", dir_.mkdir("tmp")); }
  // Our temporary files and directories there (the fixtures' own are "zvtest-*").
  size_t filesInTmp() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.join("tmp"))) {
      std::string name = e.path().filename().string();
      n += name.starts_with("zv-forward-") || name.starts_with("zv-oci-") ? 1 : 0;
    }
    return n;
  }
  Hooks hooks(bool pullOK, base::Result<bool> present, bool dockerPullOK, std::string platform,
              bool inRegistry = true) {
    Hooks h;
    h.probe = [=, this](const base::Context&, const std::string&) -> base::Status {
      calls_.push_back("probe");
      if (!inRegistry) return base::newError("probe: manifest unknown");
      return {};
    };
    h.pull = [=, this](const base::Context&, const std::string&,
                       const std::string& dest) -> base::Result<std::string> {
      calls_.push_back("pull");
      EXPECT_TRUE(std::filesystem::path(dest).filename().string().starts_with("zv-forward-"));
      EXPECT_TRUE(dest.ends_with(".tar.gz"));
      if (!pullOK) return base::newError("pull failed");
      return std::string("feed");
    };
    h.inspect = [=, this](const base::Context&, const std::string&) {
      calls_.push_back("inspect");
      return present;
    };
    h.dockerPull = [=, this](const base::Context&, const std::string&) -> base::Status {
      calls_.push_back("docker pull");
      if (!dockerPullOK) return base::newError("no");
      return {};
    };
    h.platform = [=, this](const base::Context&, const std::string&) {
      calls_.push_back("platform");
      return platform;
    };
    h.save = [this](const base::Context&, const std::string& image,
                    const std::string& path) -> base::Result<std::string> {
      calls_.push_back("save");
      if (image == "bad") return base::newError("docker save bad: exit status 1 (nope)");
      EXPECT_TRUE(std::filesystem::exists(path));
      return std::string("5a5e");
    };
    return h;
  }
  zvtest::TempDir dir_;
  std::unique_ptr<ScopedEnv> tmp_;
  std::vector<std::string> calls_;
  base::StringWriter err_;
};

TEST_F(StageTest, AnImageInItsRegistryIsLocatedWithoutAPull) {
  EXPECT_EQ(locateImage(base::Context(), err_, "localhost:5000/app:1", hooks(true, true, true, "")),
            Source::registry);
  EXPECT_EQ(calls_, (std::vector<std::string>{"probe"}));
  EXPECT_EQ(filesInTmp(), 0u);
}

TEST_F(StageTest, RegistryPullStagesAnArchive) {
  auto s = stageImage(base::Context(), "localhost:5000/app:1", hooks(true, true, true, ""));
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->sum, "feed");
  EXPECT_TRUE(std::filesystem::exists(s->path));
  EXPECT_EQ(calls_, (std::vector<std::string>{"pull"}));
  s->discard();
  EXPECT_EQ(filesInTmp(), 0u);
}

TEST_F(StageTest, AFailedPullLeavesNoFile) {
  auto s = stageImage(base::Context(), "localhost:5000/app:1", hooks(false, true, true, ""));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "pull failed");
  EXPECT_EQ(calls_, (std::vector<std::string>{"pull"}));
  EXPECT_EQ(filesInTmp(), 0u);
}

TEST_F(StageTest, ACancelledProbeLooksNoFurther) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  cancel();
  EXPECT_EQ(locateImage(ctx, err_, "localhost:5000/app:1", hooks(true, true, true, "", false)), Source::none);
  EXPECT_EQ(calls_, (std::vector<std::string>{"probe"}));
}

struct FallbackCase {
  std::string name;
  base::Result<bool> present;
  bool dockerPullOK;
  std::string platform;
  Source source;
  std::vector<std::string> calls;
  std::string warning;
};

class FallbackTest : public StageTest, public testing::WithParamInterface<FallbackCase> {};

TEST_P(FallbackTest, FallsBackOnDocker) {
  const FallbackCase& c = GetParam();
  Source got = locateImage(base::Context(), err_, "localhost:5000/app:1",
                           hooks(true, c.present, c.dockerPullOK, c.platform, false));
  EXPECT_EQ(got, c.source);
  EXPECT_EQ(calls_, c.calls);
  EXPECT_EQ(err_.str(), c.warning);
  EXPECT_EQ(filesInTmp(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FallbackTest,
    testing::Values(
        FallbackCase{
            "Present", true, true, "linux/amd64", Source::docker, {"probe", "inspect", "platform"}, ""},
        FallbackCase{"NoPlatform", true, true, "", Source::docker, {"probe", "inspect", "platform"}, ""},
        // What Docker lacks is pulled only once the question is answered.
        FallbackCase{"NotInDocker", false, true, "linux/amd64", Source::dockerPull, {"probe", "inspect"}, ""},
        FallbackCase{"InspectFails",
                     base::Result<bool>(base::newError("x")),
                     true,
                     "",
                     Source::none,
                     {"probe", "inspect"},
                     ""},
        FallbackCase{"WrongPlatform",
                     true,
                     true,
                     "linux/arm64",
                     Source::docker,
                     {"probe", "inspect", "platform"},
                     "warning: zv could not pull every platform of localhost:5000/app:1 from its registry.\n"
                     "The copy on this machine is for linux/arm64, but the build worker runs linux/amd64.\n"
                     "A copy for the wrong platform fails the build on its first RUN step.\n"},
        // docker's output is outside text: its control characters are escaped.
        FallbackCase{
            "WrongPlatformEscaped",
            true,
            true,
            "linux/\x1b[31marm",
            Source::docker,
            {"probe", "inspect", "platform"},
            "warning: zv could not pull every platform of localhost:5000/app:1 from its registry.\n"
            "The copy on this machine is for linux/\\x1b[31marm, but the build worker runs linux/amd64.\n"
            "A copy for the wrong platform fails the build on its first RUN step.\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(StageTest, PullWithDockerThenChecksThePlatform) {
  EXPECT_TRUE(pullWithDocker(base::Context(), err_, "img", hooks(true, false, true, "linux/amd64")).ok());
  EXPECT_EQ(calls_, (std::vector<std::string>{"docker pull", "platform"}));
  calls_.clear();
  EXPECT_EQ(pullWithDocker(base::Context(), err_, "img", hooks(true, false, false, "")).error().message(),
            "no");
  EXPECT_EQ(calls_, (std::vector<std::string>{"docker pull"}));
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(filesInTmp(), 0u);
}

TEST_F(StageTest, SaveUsesTheStagedArchiveForEveryService) {
  auto h = hooks(true, true, true, "");
  stagedImage staged{dir_.write("tmp/zv-forward-x.tar.gz", "gz"), "feed"};
  auto records = saveForForwarding(base::Context(), "img", {"web", "worker"}, staged, h);
  ASSERT_TRUE(records.ok()) << records.error().message();
  EXPECT_EQ(*records, (std::vector<upload::ForwardedImage>{{"web", "img", "feed", staged.path},
                                                           {"worker", "img", "feed", staged.path}}));
  EXPECT_TRUE(calls_.empty());
}

TEST_F(StageTest, SaveFromDocker) {
  auto records =
      saveForForwarding(base::Context(), "img", {"web"}, std::nullopt, hooks(true, true, true, ""));
  ASSERT_TRUE(records.ok()) << records.error().message();
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].ContextSHA256, "5a5e");
  EXPECT_TRUE(std::filesystem::exists((*records)[0].TarGzPath));
  EXPECT_EQ(filesInTmp(), 1u);
}

TEST_F(StageTest, FailedSaveLeavesNoFile) {
  auto records =
      saveForForwarding(base::Context(), "bad", {"web"}, std::nullopt, hooks(true, true, true, ""));
  ASSERT_FALSE(records.ok());
  EXPECT_EQ(records.error().message(), "docker save bad: exit status 1 (nope)");
  EXPECT_EQ(filesInTmp(), 0u);
}

TEST_F(StageTest, DiscardRemovesTheArchive) {
  stagedImage staged{dir_.write("tmp/zv-forward-y.tar.gz", "gz"), "feed"};
  discard(staged);
  discard(std::nullopt);
  stagedImage{dir_.join("tmp/absent"), ""}.discard();
  EXPECT_EQ(filesInTmp(), 0u);
}

// The real pieces: the registry pull, then the docker fallback with a fake docker.
TEST_F(StageTest, DefaultHooksAgainstARealRegistryAndAFakeDocker) {
  if (!ocitest::HaveProgram("docker-registry") || !ocitest::HaveProgram("skopeo"))
    GTEST_SKIP() << "docker-registry and skopeo are needed (scripts/install-deps installs them)";
  auto reg = ocitest::Registry::Start();
  zvtest::TempDir layouts;
  ocitest::BuildLayout(layouts.join("l"), {"linux/amd64"}, {3000}, 5, "v1");
  ASSERT_EQ(reg->push(layouts.join("l"), "v1", "app"), "");
  ScopedEnv config("DOCKER_CONFIG", dir_.mkdir("docker"));
  dir_.write("bin/docker", "#!/bin/sh\ncase \"$1\" in image) exit 0 ;; save) echo archive-bytes ;; esac\n",
             0755);
  ScopedEnv path("PATH", dir_.join("bin") + ":/usr/bin:/bin");
  Hooks h = Hooks::Default();

  const std::string image = reg->host() + "/app:v1";
  EXPECT_EQ(locateImage(base::Context(), err_, image, h), Source::registry);
  EXPECT_EQ(filesInTmp(), 0u);
  auto s = stageImage(base::Context(), image, h);
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto records = saveForForwarding(base::Context(), image, {"web", "worker"}, *s, h);
  ASSERT_TRUE(records.ok());
  EXPECT_EQ((*records)[0].TarGzPath, (*records)[1].TarGzPath);
  EXPECT_EQ((*records)[0].ContextSHA256.size(), 64u);
  s->discard();

  // Unknown to the registry: Docker's copy is used, and nothing is left behind.
  const std::string unknown = reg->host() + "/unknown:v1";
  EXPECT_EQ(locateImage(base::Context(), err_, unknown, h), Source::docker);
  EXPECT_FALSE(stageImage(base::Context(), unknown, h).ok());
  EXPECT_EQ(filesInTmp(), 0u);
  auto saved = saveForForwarding(base::Context(), unknown, {"web"}, std::nullopt, h);
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(filesInTmp(), 1u);
  std::filesystem::remove((*saved)[0].TarGzPath);
  EXPECT_EQ(err_.str(), "");
}

}  // namespace
}  // namespace zv::forward
