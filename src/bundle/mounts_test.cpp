#include "bundle/mounts.h"

#include <stdlib.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/text.h"
#include "tests/support/process.h"

namespace zv::bundle {
namespace {

namespace fs = std::filesystem;
const base::Context kBackground = base::Context::Background();
using EnvVar = zvtest::ScopedEnv;
using zvtest::TempDir;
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
  auto got = resolveSecretValue(kBackground, "tok", envSecret("ZV_TEST_SECRET_A"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, " two\nlines \n");
}

TEST(ResolveSecretValue, EmptyVariableCountsAsSet) {
  EnvVar v("ZV_TEST_SECRET_A", std::string());
  auto got = resolveSecretValue(kBackground, "tok", envSecret("ZV_TEST_SECRET_A"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "");
}

TEST(ResolveSecretValue, UnsetVariable) {
  EnvVar v("ZV_TEST_SECRET_A", std::nullopt);
  auto got = resolveSecretValue(kBackground, "tok", envSecret("ZV_TEST_SECRET_A"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "secret \"tok\": environment variable \"ZV_TEST_SECRET_A\" is not set");
}

TEST(ResolveSecretValue, EnvironmentWinsOverFile) {
  TempDir tmp;
  std::string file = tmp.write("s.txt", "from-file");
  EnvVar v("ZV_TEST_SECRET_A", std::string("from-env"));
  FileObject decl = envSecret("ZV_TEST_SECRET_A");
  decl.file = file;
  auto got = resolveSecretValue(kBackground, "tok", decl);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "from-env");
}

TEST(ResolveSecretValue, FileBytesExactly) {
  TempDir tmp;
  std::string file = tmp.write("secrets/s.txt", std::string("a\0b", 3));
  auto got = resolveSecretValue(kBackground, "tok", fileObject(file));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, std::string("a\0b", 3));
}

// Secrets, build secrets and configs come from files a cloned repository may
// name: only regular files are read, anything else fails naming the secret or
// config and the file, without hanging or filling memory.
struct NotRegularCase {
  const char* name;
  std::function<std::string(const TempDir&)> make;  // the path to declare
  std::string reason;
  std::string op = "read";
};

class NotRegularFiles : public ::testing::TestWithParam<NotRegularCase> {};

TEST_P(NotRegularFiles, FailNamingTheSecretOrConfig) {
  TempDir tmp;
  const std::string path = GetParam().make(tmp);
  const std::string want = GetParam().op + " " + path + ": " + GetParam().reason;

  auto secret = resolveSecretValue(kBackground, "tok", fileObject(path));
  ASSERT_FALSE(secret.ok());
  EXPECT_EQ(secret.error().message(), "secret \"tok\": " + want);

  auto config = configContent(kBackground, "site", fileObject(path));
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().message(), "config \"site\": " + want);

  Project p;
  p.secrets["tok"] = fileObject(path);
  auto build = buildSecrets(kBackground, p, buildingService("api", {"tok"}));
  ASSERT_FALSE(build.ok());
  EXPECT_EQ(build.error().message(), "secret \"tok\": " + want);
  p.services["web"] = mountingService("web", {"tok"});
  auto mounted = mountSecrets(kBackground, p);
  ASSERT_FALSE(mounted.ok());
  EXPECT_EQ(mounted.error().message(), "secret \"tok\": " + want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotRegularFiles,
    ::testing::Values(
        NotRegularCase{"DevZero", [](const TempDir&) { return std::string("/dev/zero"); }, "not a regular file"},
        NotRegularCase{"LinkToDevZero",
                       [](const TempDir& t) {
                         std::string p = t.join("zero");
                         EXPECT_EQ(::symlink("/dev/zero", p.c_str()), 0);
                         return p;
                       },
                       "not a regular file"},
        NotRegularCase{"FifoWithoutWriter",
                       [](const TempDir& t) {
                         std::string p = t.join("pipe");
                         EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
                         return p;
                       },
                       "not a regular file"},
        NotRegularCase{"Directory", [](const TempDir& t) { return t.mkdir("dir"); }, "is a directory"},
        NotRegularCase{"Socket",
                       [](const TempDir& t) {
                         std::string p = t.join("sock");
                         int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
                         sockaddr_un addr{};
                         addr.sun_family = AF_UNIX;
                         std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
                         EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
                         ::close(s);  // the socket file stays
                         return p;
                       },
                       "no such device or address", "open"},
        NotRegularCase{"LinkToDirectory",
                       [](const TempDir& t) {
                         std::string p = t.join("dirlink");
                         t.mkdir("dir");
                         EXPECT_EQ(::symlink("dir", p.c_str()), 0);
                         return p;
                       },
                       "is a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// A FIFO with a live writer (file: /dev/stdin on a pipe) is refused before any read.
TEST(ResolveSecretValue, FifoWithWriterIsRefusedAtOnce) {
  TempDir tmp;
  const std::string path = tmp.join("pipe");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  int rd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rd, 0);
  int wr = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(wr, 0);
  ASSERT_EQ(::write(wr, "x", 1), 1);
  auto got = resolveSecretValue(kBackground, "tok", fileObject(path));
  ::close(wr);
  ::close(rd);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "secret \"tok\": read " + path + ": not a regular file");
  EXPECT_TRUE(base::is(got.error(), base::ErrNotRegularFile));
}

TEST(ResolveSecretValue, EndedContextStopsTheRead) {
  TempDir tmp;
  std::string file = tmp.write("s.txt", "value");
  auto [ctx, cancel] = base::Context::WithCancel(kBackground);
  cancel();
  auto got = resolveSecretValue(ctx, "tok", fileObject(file));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::is(got.error(), base::Canceled)) << got.error().message();
}

TEST(ResolveSecretValue, MissingFile) {
  TempDir tmp;
  std::string file = (fs::path(tmp.path()) / "gone.txt").string();
  auto got = resolveSecretValue(kBackground, "tok", fileObject(file));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "secret \"tok\": open " + file + ": no such file or directory");
}

TEST(ResolveSecretValue, NoSource) {
  FileObject decl;
  decl.external = true;
  auto got = resolveSecretValue(kBackground, "ext\"x", decl);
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
  auto got = buildSecrets(kBackground, p, buildingService("api", {"z", "a", "z"}));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (std::vector<Secret>{{"a", "aa"}, {"z", "zz"}}));
}

TEST(BuildSecrets, NoBuildSectionOrNoSecrets) {
  Project p;
  Service s = mountingService("web", {});
  auto none = buildSecrets(kBackground, p, s);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto empty = buildSecrets(kBackground, p, buildingService("api", {}));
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
  auto got = buildSecrets(kBackground, p, buildingService("api", GetParam().sources));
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
  Project p;
  p.workingDir = tmp.path();
  p.secrets["a"] = envSecret("ZV_TEST_SECRET_A");
  p.secrets["b"] = fileObject(tmp.write("b.txt", "bb"));
  p.secrets["ext"].external = true;
  p.services["web"] = mountingService("web", {"b", "a", "ext", "b"});
  p.services["api"] = mountingService("api", {"a"});
  auto got = mountSecrets(kBackground, p);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (std::vector<MountSecret>{{"api", "a", "aa"}, {"web", "a", "aa"}, {"web", "b", "bb"}}));
}

TEST(MountSecrets, DisabledServicesAreNotResolved) {
  Project p;
  p.disabledServices["off"] = mountingService("off", {"missing"});
  auto got = mountSecrets(kBackground, p);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(got->empty());
}

TEST(MountSecrets, EmptySource) {
  Project p;
  p.services["web"] = mountingService("web", {""});
  auto got = mountSecrets(kBackground, p);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "service \"web\": secrets entry has no source");
}

TEST(MountSecrets, Undeclared) {
  Project p;
  p.services["web"] = mountingService("web", {"nope"});
  auto got = mountSecrets(kBackground, p);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "service \"web\": secret \"nope\" is not declared in the top-level secrets: block");
}

TEST(MountSecrets, ResolutionFailurePassesThrough) {
  Project p;
  p.secrets["bare"] = FileObject{};
  p.services["web"] = mountingService("web", {"bare"});
  auto got = mountSecrets(kBackground, p);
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
  EnvVar v("ZV_TEST_CONFIG", std::string("from-env"));
  FileObject decl = fileObject(tmp.write("c.conf", "from-file\n"));
  decl.environment = "ZV_TEST_CONFIG";
  auto got = configContent(kBackground, "c", decl);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "from-file\n");
}

TEST(ConfigContent, EnvironmentWhenNoFile) {
  EnvVar v("ZV_TEST_CONFIG", std::string("from-env"));
  auto got = configContent(kBackground, "c", envSecret("ZV_TEST_CONFIG"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "from-env");
}

TEST(ConfigContent, Errors) {
  EnvVar v("ZV_TEST_CONFIG", std::nullopt);
  TempDir tmp;
  auto missing = configContent(kBackground, "c", fileObject(tmp.join("gone.conf")));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "config \"c\": open " + (fs::path(tmp.path()) / "gone.conf").string() + ": no such file or directory");
  auto dir = configContent(kBackground, "c", fileObject(tmp.path()));
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "config \"c\": read " + tmp.path() + ": is a directory");
  auto unset = configContent(kBackground, "c", envSecret("ZV_TEST_CONFIG"));
  ASSERT_FALSE(unset.ok());
  EXPECT_EQ(unset.error().message(), "config \"c\": environment variable \"ZV_TEST_CONFIG\" is not set");
  auto none = configContent(kBackground, "c", FileObject{});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(),
            "config \"c\": declared with neither content:, file: nor environment: \u2014 zv has no "
            "bytes to send");
}

// A config's bytes go into the Compose YAML, which carries UTF-8 text only.
TEST(ConfigContent, TextThatIsNotUTF8IsRefused) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"Latin1", "caf\xe9\n", false},
      {"LoneContinuation", "a\x80z", false},
      {"Overlong", "\xc0\xaf", false},
      {"Surrogate", "\xed\xa0\x80", false},
      {"Truncated", "ok \xe2\x82", false},
      {"Binary", std::string("\x1f\x8b\x08\x00\xff", 5), false},
      {"Unicode", "\xe2\x82\xac \xf0\x9f\x99\x82 \xc2\x85", true},
      {"Empty", "", true},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    std::string file = tmp.write("c.conf", c.bytes);
    auto fromFile = configContent(kBackground, "site", fileObject(file));
    EnvVar v("ZV_TEST_CONFIG", c.bytes);
    auto fromEnv = configContent(kBackground, "site", envSecret("ZV_TEST_CONFIG"));
    if (c.ok) {
      ASSERT_TRUE(fromFile.ok()) << c.name << ": " << fromFile.error().message();
      EXPECT_EQ(*fromFile, c.bytes) << c.name;
      ASSERT_TRUE(fromEnv.ok()) << c.name;
      EXPECT_EQ(*fromEnv, c.bytes) << c.name;
      continue;
    }
    ASSERT_FALSE(fromFile.ok()) << c.name;
    EXPECT_EQ(fromFile.error().message(), "config \"site\": the content of file " + base::quote(file) +
                                              " is not valid UTF-8 text, which the Compose file cannot carry")
        << c.name;
    ASSERT_FALSE(fromEnv.ok()) << c.name;
    EXPECT_EQ(fromEnv.error().message(),
              "config \"site\": the content of environment variable \"ZV_TEST_CONFIG\" is not valid UTF-8 "
              "text, which the Compose file cannot carry")
        << c.name;
  }
}

TEST(InlineConfigs, ReplacesSourcesAndKeepsEverythingElse) {
  TempDir tmp;
  tmp.write("app.conf", "port=80\n");
  EnvVar v("ZV_TEST_CONFIG", std::string("env text"));
  Project p;
  p.workingDir = tmp.path();
  FileObject fromFile = fileObject((fs::path(tmp.path()) / "app.conf").string());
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

  ASSERT_TRUE(inlineConfigs(kBackground, p).ok());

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
  auto st = inlineConfigs(kBackground, p);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "config \"bare\": declared with neither content:, file: nor environment: \u2014 zv has "
            "no bytes to send");
}

}  // namespace
}  // namespace zv::bundle
