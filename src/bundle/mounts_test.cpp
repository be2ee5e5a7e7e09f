#include "bundle/mounts.h"
#include "bundle/test_dirs.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

namespace zv::bundle {
namespace {

namespace fs = std::filesystem;
using testdirs::EnvVar;
using testdirs::TempDir;
using compose::FileObject;
using compose::FileRef;
using compose::Project;
using compose::Service;

FileObject envSecret(std::string var) {
  FileObject f;
  f.environment = std::move(var);
  return f;
}

FileObject fileObject(std::string file) {
  FileObject f;
  f.file = std::move(file);
  return f;
}

FileRef ref(std::string source) {
  FileRef r;
  r.source = std::move(source);
  return r;
}

Service buildingService(std::string name, std::vector<std::string> secrets) {
  Service s;
  s.name = std::move(name);
  s.build.emplace();
  s.build->context = "/nowhere";
  for (auto& n : secrets) s.build->secrets.push_back(ref(n));
  return s;
}

Service mountingService(std::string name, std::vector<std::string> secrets,
                        std::vector<std::string> configs = {}) {
  Service s;
  s.name = name;
  s.image = "alpine";
  for (auto& n : secrets) s.secrets.push_back(ref(n));
  for (auto& n : configs) s.configs.push_back(ref(n));
  return s;
}

// resolveSecretValue

TEST(ResolveSecretValue, EnvironmentValueExactBytes) {
  EnvVar v("ZV_TEST_SECRET_A", std::string(" two\nlines \n"));
  auto got = resolveSecretValue("tok", "/p", envSecret("ZV_TEST_SECRET_A"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, " two\nlines \n");
}

TEST(ResolveSecretValue, EmptyVariableCountsAsSet) {
  EnvVar v("ZV_TEST_SECRET_A", std::string());
  auto got = resolveSecretValue("tok", "/p", envSecret("ZV_TEST_SECRET_A"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "");
}

TEST(ResolveSecretValue, UnsetVariable) {
  EnvVar v("ZV_TEST_SECRET_A", std::nullopt);
  auto got = resolveSecretValue("tok", "/p", envSecret("ZV_TEST_SECRET_A"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "secret \"tok\": environment variable \"ZV_TEST_SECRET_A\" is not set");
}

TEST(ResolveSecretValue, EnvironmentWinsOverFile) {
  TempDir tmp;
  std::string file = tmp.write("s.txt", "from-file");
  EnvVar v("ZV_TEST_SECRET_A", std::string("from-env"));
  FileObject decl = envSecret("ZV_TEST_SECRET_A");
  decl.file = file;
  auto got = resolveSecretValue("tok", tmp.str(), decl);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "from-env");
}

TEST(ResolveSecretValue, RelativeFileJoinedToProjectDir) {
  TempDir tmp;
  tmp.write("secrets/s.txt", std::string("a\0b", 3));
  auto got = resolveSecretValue("tok", tmp.str(), fileObject("secrets/s.txt"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, std::string("a\0b", 3));
}

TEST(ResolveSecretValue, FifoWithoutWriterDoesNotHang) {
  TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp.path() / "pipe").c_str(), 0600), 0);
  auto got = resolveSecretValue("tok", tmp.str(), fileObject("pipe"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "");
}

TEST(ResolveSecretValue, MissingFile) {
  TempDir tmp;
  std::string file = (tmp.path() / "gone.txt").string();
  auto got = resolveSecretValue("tok", tmp.str(), fileObject(file));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "secret \"tok\": open " + file + ": no such file or directory");
}

TEST(ResolveSecretValue, NoSource) {
  FileObject decl;
  decl.external = true;
  auto got = resolveSecretValue("ext\"x", "/p", decl);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "secret \"ext\\\"x\": declared with neither environment: nor file: \u2014 zv cannot "
            "resolve its value locally");
}

// buildSecrets

TEST(BuildSecrets, SortedWithoutRepeats) {
  EnvVar z("ZV_TEST_SECRET_Z", std::string("zz"));
  EnvVar a("ZV_TEST_SECRET_A", std::string("aa"));
  Project p;
  p.workingDir = "/p";
  p.secrets["z"] = envSecret("ZV_TEST_SECRET_Z");
  p.secrets["a"] = envSecret("ZV_TEST_SECRET_A");
  auto got = buildSecrets(p, buildingService("api", {"z", "a", "z"}));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (std::vector<Secret>{{"a", "aa"}, {"z", "zz"}}));
}

TEST(BuildSecrets, NoBuildSectionOrNoSecrets) {
  Project p;
  Service s = mountingService("web", {});
  auto none = buildSecrets(p, s);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto empty = buildSecrets(p, buildingService("api", {}));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

struct BuildSecretError {
  const char* name;
  std::vector<std::string> sources;
  std::string want;
};

class BuildSecretErrors : public ::testing::TestWithParam<BuildSecretError> {};

TEST_P(BuildSecretErrors, Message) {
  EnvVar unset("ZV_TEST_UNSET", std::nullopt);
  Project p;
  p.secrets["ext"].external = true;
  p.secrets["env"] = envSecret("ZV_TEST_UNSET");
  auto got = buildSecrets(p, buildingService("api", GetParam().sources));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuildSecretErrors,
    ::testing::Values(
        BuildSecretError{"EmptySource", {"ext", ""}, "build.secrets entry has no source"},
        BuildSecretError{
            "Undeclared", {"nope"}, "build secret \"nope\" is not declared in the top-level secrets: block"},
        BuildSecretError{"ExternalHasNoValue",
                         {"ext"},
                         "secret \"ext\": declared with neither environment: nor file: \u2014 zv "
                         "cannot resolve its value locally"},
        BuildSecretError{
            "UnsetVariable", {"env"}, "secret \"env\": environment variable \"ZV_TEST_UNSET\" is not set"}),
    [](const auto& info) { return std::string(info.param.name); });

// mountSecrets

TEST(MountSecrets, OrderedByServiceThenSecretAndCopiedPerService) {
  EnvVar a("ZV_TEST_SECRET_A", std::string("aa"));
  TempDir tmp;
  tmp.write("b.txt", "bb");
  Project p;
  p.workingDir = tmp.str();
  p.secrets["a"] = envSecret("ZV_TEST_SECRET_A");
  p.secrets["b"] = fileObject("b.txt");
  p.secrets["ext"].external = true;
  p.services["web"] = mountingService("web", {"b", "a", "ext", "b"});
  p.services["api"] = mountingService("api", {"a"});
  auto got = mountSecrets(p);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (std::vector<MountSecret>{{"api", "a", "aa"}, {"web", "a", "aa"}, {"web", "b", "bb"}}));
}

TEST(MountSecrets, DisabledServicesAreNotResolved) {
  Project p;
  p.disabledServices["off"] = mountingService("off", {"missing"});
  auto got = mountSecrets(p);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(got->empty());
}

TEST(MountSecrets, EmptySource) {
  Project p;
  p.services["web"] = mountingService("web", {""});
  auto got = mountSecrets(p);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "service \"web\": secrets entry has no source");
}

TEST(MountSecrets, Undeclared) {
  Project p;
  p.services["web"] = mountingService("web", {"nope"});
  auto got = mountSecrets(p);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "service \"web\": secret \"nope\" is not declared in the top-level secrets: block");
}

TEST(MountSecrets, ResolutionFailurePassesThrough) {
  Project p;
  p.secrets["bare"] = FileObject{};
  p.services["web"] = mountingService("web", {"bare"});
  auto got = mountSecrets(p);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "secret \"bare\": declared with neither environment: nor file: \u2014 zv cannot "
            "resolve its value locally");
}

// configs

TEST(MountedConfigNames, SortedWithoutRepeatsFromEnabledServices) {
  Project p;
  p.services["b"] = mountingService("b", {}, {"zeta", "alpha"});
  p.services["a"] = mountingService("a", {}, {"alpha", "Beta"});
  p.disabledServices["c"] = mountingService("c", {}, {"off"});
  EXPECT_EQ(mountedConfigNames(p), (std::vector<std::string>{"Beta", "alpha", "zeta"}));
}

TEST(ConfigContent, FileWinsOverEnvironment) {
  TempDir tmp;
  tmp.write("c.conf", "from-file\n");
  EnvVar v("ZV_TEST_CONFIG", std::string("from-env"));
  FileObject decl = fileObject("c.conf");
  decl.environment = "ZV_TEST_CONFIG";
  auto got = configContent("c", tmp.str(), decl);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "from-file\n");
}

TEST(ConfigContent, EnvironmentWhenNoFile) {
  EnvVar v("ZV_TEST_CONFIG", std::string("from-env"));
  auto got = configContent("c", "/p", envSecret("ZV_TEST_CONFIG"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "from-env");
}

TEST(ConfigContent, Errors) {
  EnvVar v("ZV_TEST_CONFIG", std::nullopt);
  TempDir tmp;
  auto missing = configContent("c", tmp.str(), fileObject("gone.conf"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "config \"c\": open " + (tmp.path() / "gone.conf").string() + ": no such file or directory");
  auto dir = configContent("c", tmp.str(), fileObject(tmp.str()));
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "config \"c\": read " + tmp.str() + ": is a directory");
  auto unset = configContent("c", tmp.str(), envSecret("ZV_TEST_CONFIG"));
  ASSERT_FALSE(unset.ok());
  EXPECT_EQ(unset.error().message(), "config \"c\": environment variable \"ZV_TEST_CONFIG\" is not set");
  auto none = configContent("c", tmp.str(), FileObject{});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(),
            "config \"c\": declared with neither content:, file: nor environment: \u2014 zv has no "
            "bytes to send");
}

TEST(InlineConfigs, ReplacesSourcesAndKeepsEverythingElse) {
  TempDir tmp;
  tmp.write("app.conf", "port=80\n");
  EnvVar v("ZV_TEST_CONFIG", std::string("env text"));
  Project p;
  p.workingDir = tmp.str();
  FileObject fromFile = fileObject((tmp.path() / "app.conf").string());
  fromFile.name = "custom-name";
  fromFile.extra = compose::Value::Map();
  compose::Value labels = compose::Value::Map();
  labels.set("k", compose::Value::String("v"));
  fromFile.extra.set("labels", labels);
  p.configs["file"] = fromFile;
  p.configs["env"] = envSecret("ZV_TEST_CONFIG");
  FileObject inlined;
  inlined.content = "kept";
  p.configs["inline"] = inlined;
  FileObject ext = fileObject("/does/not/matter");
  ext.external = true;
  p.configs["ext"] = ext;
  p.configs["unused"] = fileObject("/not/read");
  p.services["web"] = mountingService("web", {}, {"file", "env", "inline", "ext", "undeclared"});

  ASSERT_TRUE(inlineConfigs(p).ok());

  FileObject wantFile = fromFile;
  wantFile.file.clear();
  wantFile.content = "port=80\n";
  EXPECT_EQ(p.configs["file"], wantFile);
  FileObject wantEnv;
  wantEnv.content = "env text";
  EXPECT_EQ(p.configs["env"], wantEnv);
  EXPECT_EQ(p.configs["inline"], inlined);
  EXPECT_EQ(p.configs["ext"], ext);
  EXPECT_EQ(p.configs["unused"], fileObject("/not/read"));
  EXPECT_EQ(p.configs.count("undeclared"), 0u);
}

TEST(InlineConfigs, ConfigWithoutAnySourceFails) {
  Project p;
  p.configs["bare"] = FileObject{};
  p.services["web"] = mountingService("web", {}, {"bare"});
  auto st = inlineConfigs(p);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "config \"bare\": declared with neither content:, file: nor environment: \u2014 zv has "
            "no bytes to send");
}

}  // namespace
}  // namespace zv::bundle
