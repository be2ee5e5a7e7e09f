#include "config/project.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "tests/support/process.h"

namespace zv::config {
namespace {

class ProjectFileTest : public testing::Test {
 protected:
  zvtest::TempDir dir_;
};

TEST_F(ProjectFileTest, NothingFoundIsEmpty) {
  zvtest::ScopedCwd cwd(dir_.mkdir("a/b"));
  auto p = LoadProject("");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->Path(), "");
  EXPECT_TRUE(p->ComposeFiles().empty());
  EXPECT_EQ(p->App, "");
}

TEST_F(ProjectFileTest, BothNamesInOneDirectory) {
  dir_.write(".zv.yml", "");
  dir_.write(".zv.yaml", "app: x\n");
  zvtest::ScopedCwd cwd(dir_.path());
  auto p = LoadProject("");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "both .zv.yml and .zv.yaml exist in " + dir_.path() + ": keep one");
}

TEST_F(ProjectFileTest, SearchRules) {
  dir_.mkdir("repo/sub/.zv.yml");  // a directory is not a project file
  dir_.write("repo/.zv.yml", "app: parent\n");
  {
    zvtest::ScopedCwd cwd(dir_.join("repo/sub"));
    auto p = LoadProject("");
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->App, "parent");
    EXPECT_EQ(p->Path(), dir_.join("repo/.zv.yml"));
    EXPECT_EQ(p->Dir(), dir_.join("repo"));
  }
  dir_.write("repo/sub/deeper/.zv.yaml", "app: child\n");
  {
    zvtest::ScopedCwd cwd(dir_.join("repo/sub/deeper"));
    auto p = LoadProject("");
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->App, "child");
  }
  dir_.write("repo/sub/broken/.zv.yml", "app: [\n");
  {
    zvtest::ScopedCwd cwd(dir_.join("repo/sub/broken"));
    auto p = LoadProject("");
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message().rfind("parse " + dir_.join("repo/sub/broken/.zv.yml") + ": ", 0), 0u)
        << p.error().message();
  }
}

TEST_F(ProjectFileTest, ExplicitPath) {
  zvtest::ScopedCwd cwd(dir_.path());
  auto missing = LoadProject("nope.yml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "read nope.yml: open nope.yml: No such file or directory");
  dir_.write("conf/p.yml", "app: web\n");
  auto p = LoadProject("conf/../conf/p.yml");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->Path(), dir_.join("conf/p.yml"));
  dir_.write("bad.yml", "services: {}\n");
  auto bad = LoadProject("bad.yml");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "parse bad.yml: line 1: unknown key \"services\"");
}

TEST_F(ProjectFileTest, EmptyFileHasAPath) {
  dir_.write(".zv.yml", "# only a comment\n");
  zvtest::ScopedCwd cwd(dir_.path());
  auto p = LoadProject("");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Path(), dir_.join(".zv.yml"));
  EXPECT_EQ(p->App, "");
}

TEST_F(ProjectFileTest, FilesAndFileTogether) {
  dir_.write("a.yml", "files: []\nfile: compose.yml\n");
  dir_.write("b.yml", "files: [a.yml]\nfile: b.yml\n");
  zvtest::ScopedCwd cwd(dir_.path());
  auto a = LoadProject("a.yml");
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->ComposeFiles(), std::vector<std::string>{dir_.join("compose.yml")});
  auto b = LoadProject("b.yml");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "parse b.yml: set either `files` or `file`, not both");
}

TEST_F(ProjectFileTest, ComposeFilesResolveAgainstTheFilesDirectory) {
  dir_.write("repo/.zv.yml", "files: [deploy/compose.yml, /abs/other.yml, '', ../up.yml]\n");
  zvtest::ScopedCwd cwd(dir_.mkdir("repo/sub"));
  auto p = LoadProject("");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->ComposeFiles(), (std::vector<std::string>{dir_.join("repo/deploy/compose.yml"), "/abs/other.yml", "",
                                                         dir_.join("up.yml")}));
}

struct DecodeCase {
  const char* name;
  const char* text;
  const char* err;  // "" for success
};

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, Decodes) {
  auto p = decodeProject(GetParam().text);
  if (std::string(GetParam().err).empty()) {
    EXPECT_TRUE(p.ok()) << p.error().message();
  } else {
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), GetParam().err);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeTest,
    testing::Values(
        DecodeCase{"all_keys",
                   "app: web\ndeployment: main\norg: acme\nendpoint: https://x\ntoken: t\nfiles: a.yml\n"
                   "dry-run: true\nno-browser: false\non-interrupt: detach\nprotection:\n  mode: basic\n"
                   "  username: u\n  password: p\n",
                   ""},
        DecodeCase{"empty", "", ""}, DecodeCase{"null_values", "app:\nfiles: ~\nprotection:\n", ""},
        DecodeCase{"unknown_top", "app: x\nservices:\n  web: {}\n", "line 2: unknown key \"services\""},
        DecodeCase{"unknown_protection", "protection:\n  user: x\n",
                   "line 2: unknown key \"user\" under \"protection\""},
        DecodeCase{"files_mapping", "app: x\nfiles:\n  a: b\n", "line 3: expected a string or a list of strings"},
        DecodeCase{"files_nested_list", "files:\n  - [a]\n", "line 2: expected a string or a list of strings"},
        DecodeCase{"app_mapping", "app:\n  x: y\n", "line 2: \"app\" must be a string"},
        DecodeCase{"dry_run_word", "dry-run: maybe\n", "line 1: \"dry-run\" must be true or false"},
        DecodeCase{"dry_run_quoted", "dry-run: \"true\"\n", "line 1: \"dry-run\" must be true or false"},
        DecodeCase{"protection_scalar", "protection: on\n",
                   "line 1: \"protection\" must be a mapping of mode, username and password"},
        DecodeCase{"duplicate", "app: a\napp: b\n", "line 2: mapping key \"app\" already defined at line 1"},
        DecodeCase{"top_list", "- a\n", "line 1: the project file must be a mapping of keys"},
        DecodeCase{"syntax", "app: [\n", "yaml: line 2: end of sequence flow not found"},
        DecodeCase{"later_documents_unread", "app: a\n---\n: : [\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeValues, StringOrList) {
  auto a = decodeProject("files: compose.yml\n");
  auto b = decodeProject("files: [compose.yml]\n");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->Files, b->Files);
  EXPECT_EQ(a->Files, std::vector<std::string>{"compose.yml"});
  auto c = decodeProject("file:\n  - x.yml\n  - y.yml\nprotection:\n  mode: basic\n");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->File, (std::vector<std::string>{"x.yml", "y.yml"}));
  ASSERT_TRUE(c->Protection.has_value());
  EXPECT_EQ(c->Protection->Mode, "basic");
  auto d = decodeProject("app: web\n");
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d->Protection.has_value());
  auto e = decodeProject("dry-run: yes\nno-browser: TRUE\napp: 123\n");
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_TRUE(e->DryRun);
  EXPECT_TRUE(e->NoBrowser);
  EXPECT_EQ(e->App, "123");
}

}  // namespace
}  // namespace zv::config

namespace zv::config {
namespace {

// A FIFO is refused before reading, so it cannot hang the pre-run step.
TEST(ProjectFileFifo, AFifoWithoutWriterDoesNotHang) {
  zvtest::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.join(".zv.yml").c_str(), 0600), 0);
  zvtest::ScopedCwd cwd(dir.path());
  auto p = LoadProject("");
  ASSERT_FALSE(p.ok());
  std::string path = dir.join(".zv.yml");
  EXPECT_EQ(p.error().message(), "read " + path + ": read " + path + ": not a regular file");
}

struct SpecialCase {
  const char* name;
  bool explicitPath;  // --config names it, or the search finds it
};

class ProjectFileSpecial : public ::testing::TestWithParam<SpecialCase> {};

// A FIFO whose writer stays (it would send its bytes only later) is refused
// at once, whether named by --config or found by the search.
TEST_P(ProjectFileSpecial, AFifoWithALiveWriterIsRefusedAtOnce) {
  zvtest::TempDir dir;
  std::string path = dir.join(".zv.yaml");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  int writer = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  std::thread late([writer] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    (void)!::write(writer, "app: late\n", 10);
    ::close(writer);
  });
  zvtest::ScopedCwd cwd(dir.path());
  auto start = std::chrono::steady_clock::now();
  auto p = LoadProject(GetParam().explicitPath ? path : "");
  auto took = std::chrono::steady_clock::now() - start;
  late.join();
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(base::is(p.error(), base::ErrNotRegularFile)) << p.error().message();
  EXPECT_LT(took, std::chrono::seconds(1));
}

INSTANTIATE_TEST_SUITE_P(Roads, ProjectFileSpecial,
                         ::testing::Values(SpecialCase{"ConfigFlag", true}, SpecialCase{"Search", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A device is not read either: /dev/zero would never end.
TEST(ProjectFileSpecialFiles, ADeviceIsRefused) {
  auto p = LoadProject("/dev/zero");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "read /dev/zero: read /dev/zero: not a regular file");
}

}  // namespace
}  // namespace zv::config
