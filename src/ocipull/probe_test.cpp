// The probe against a real registry (docker-registry on loopback, filled by
// skopeo) and against one whose blobs never arrive.
#include "ocipull/probe.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "oci/testing/fixtures.h"
#include "tests/support/process.h"

namespace zv::ocipull {
namespace {

using ocitest::HaveProgram;
using zvtest::ScopedEnv;

class ProbeTest : public testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<ScopedEnv>("TMPDIR", work_.mkdir("tmp"));
    docker_ = std::make_unique<ScopedEnv>("DOCKER_CONFIG", work_.mkdir("docker"));
  }
  // The probe writes nothing, not even a layout directory (the fixtures' own
  // files are "zvtest-*").
  void TearDown() override {
    for (const auto& e : std::filesystem::directory_iterator(work_.join("tmp")))
      EXPECT_FALSE(e.path().filename().string().starts_with("zv-")) << e.path();
  }
  bool startRegistry() {
    if (!HaveProgram("docker-registry") || !HaveProgram("skopeo")) return false;
    registry_ = ocitest::Registry::Start();
    single_ = ocitest::BuildLayout(layouts_.join("single"), {"linux/amd64"}, {1000}, 1, "v1");
    multi_ = ocitest::BuildLayout(layouts_.join("multi"), {"linux/amd64", "linux/arm64"}, {500}, 2, "v2");
    EXPECT_EQ(registry_->push(layouts_.join("single"), "v1", "app"), "");
    EXPECT_EQ(registry_->push(layouts_.join("multi"), "v2", "multi"), "");
    return true;
  }
  std::string ref(const std::string& rest) const { return registry_->host() + "/" + rest; }

  zvtest::TempDir work_, layouts_;
  std::unique_ptr<ScopedEnv> tmp_, docker_;
  std::unique_ptr<ocitest::Registry> registry_;
  std::string single_, multi_;
};

TEST_F(ProbeTest, NamesWhatTheReferenceNames) {
  if (!startRegistry()) GTEST_SKIP() << "docker-registry and skopeo are needed";
  auto one = Probe(base::Context(), ref("app:v1"));
  ASSERT_TRUE(one.ok()) << one.error().message();
  EXPECT_EQ(one->digest, single_);
  EXPECT_EQ(one->mediaType, oci::kOCIManifest);
  auto index = Probe(base::Context(), ref("multi:v2"));
  ASSERT_TRUE(index.ok()) << index.error().message();
  EXPECT_EQ(index->digest, multi_);
  EXPECT_TRUE(oci::IsIndexMediaType(index->mediaType)) << index->mediaType;
  auto byDigest = Probe(base::Context(), ref("app@" + single_));
  ASSERT_TRUE(byDigest.ok()) << byDigest.error().message();
  EXPECT_EQ(byDigest->digest, single_);
}

struct FailCase {
  std::string name;
  std::string reference;  // after the registry's host
  std::string contains;
};

class ProbeFailureTest : public ProbeTest, public testing::WithParamInterface<FailCase> {};

TEST_P(ProbeFailureTest, NamesTheReference) {
  if (!startRegistry()) GTEST_SKIP() << "docker-registry and skopeo are needed";
  const FailCase& c = GetParam();
  const std::string reference = ref(c.reference);
  auto got = Probe(base::Context(), reference);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().message().starts_with("probe " + reference + ": ")) << got.error().message();
  EXPECT_NE(got.error().message().find(c.contains), std::string::npos) << got.error().message();
}

INSTANTIATE_TEST_SUITE_P(Cases, ProbeFailureTest,
                         testing::Values(FailCase{"UnknownTag", "app:missing", "MANIFEST_UNKNOWN"},
                                         FailCase{"UnknownRepository", "nothing:v1", "MANIFEST_UNKNOWN"},
                                         FailCase{"BadReference", "App:v1", "invalid reference format"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ProbeTest, ACancelledContextFails) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  cancel();
  ocitest::StallingRegistry reg;
  auto got = Probe(ctx, reg.host() + "/app:v1");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "probe " + reg.host() + "/app:v1: context canceled");
  EXPECT_TRUE(base::is(got.error(), base::Canceled));
}

// Its blobs never arrive: a probe that asked for one would stall out.
TEST_F(ProbeTest, FetchesNoBlob) {
  ocitest::StallingRegistry reg;
  oci::RegistryOptions opts;
  opts.stallTimeout = std::chrono::seconds(2);
  auto got = Probe(base::Context(), reg.host() + "/app:v1", opts);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_FALSE(got->digest.empty());
}

}  // namespace
}  // namespace zv::ocipull
