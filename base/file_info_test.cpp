#include "base/file_info.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/user_dirs.h"
#include "tests/support/process.h"

namespace base {
namespace {

namespace fs = std::filesystem;

// Windows' made-up permission bits, checked here on any system.
struct PermissionCase {
  const char* name;
  bool directory;
  bool readOnly;
  uint32_t want;
};

class PermissionsTest : public ::testing::TestWithParam<PermissionCase> {};

TEST_P(PermissionsTest, FromTheReadOnlyAttribute) {
  EXPECT_EQ(PermissionsFromAttributes(GetParam().directory, GetParam().readOnly), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Table, PermissionsTest,
                         ::testing::Values(PermissionCase{"File", false, false, 0666},
                                           PermissionCase{"ReadOnlyFile", false, true, 0444},
                                           PermissionCase{"Directory", true, false, 0777},
                                           PermissionCase{"ReadOnlyDirectory", true, true, 0555}),
                         [](const auto& info) { return std::string(info.param.name); });

class FileInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = MakeTempDir(fs::temp_directory_path().string(), "zv-fileinfo-");
    ASSERT_TRUE(made.ok()) << made.error().message();
    dir_ = *made;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string join(const std::string& name) const { return dir_ + "/" + name; }
  void write(const std::string& name, const std::string& content) {
    std::ofstream(join(name), std::ios::binary) << content;
  }

  std::string dir_;
};

TEST_F(FileInfoTest, TempDirIsNewOwnerOnlyAndNamedByPrefix) {
  EXPECT_TRUE(fs::path(dir_).filename().string().starts_with("zv-fileinfo-"));
  EXPECT_EQ(fs::path(dir_).filename().string().size(), std::string("zv-fileinfo-").size() + 6);
  auto st = Lstat(dir_);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->type, FileType::kDirectory);
  EXPECT_EQ(st->mode, 0700u);
  EXPECT_EQ(st->owner, CurrentUserId());
}

TEST_F(FileInfoTest, LstatDoesNotFollowTheLinkAndStatDoes) {
  write("file", "12345");
  ASSERT_EQ(::chmod(join("file").c_str(), 04751), 0);
  ASSERT_EQ(::symlink("file", join("link").c_str()), 0);
  auto file = Lstat(join("file"));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->type, FileType::kRegular);
  EXPECT_EQ(file->mode, 04751u);
  EXPECT_EQ(file->size, 5u);
  auto link = Lstat(join("link"));
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(link->type, FileType::kSymlink);
  auto followed = Stat(join("link"));
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed->type, FileType::kRegular);
  EXPECT_EQ(followed->size, 5u);
  auto target = ReadLink(join("link"));
  ASSERT_TRUE(target.ok());
  EXPECT_EQ(*target, "file");
}

TEST_F(FileInfoTest, ReadLinkReturnsALongTargetWhole) {
  const std::string target(1000, 'x');
  ASSERT_EQ(::symlink(target.c_str(), join("long").c_str()), 0);
  auto got = ReadLink(join("long"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, target);
}

TEST_F(FileInfoTest, FailuresNameTheCallAndThePath) {
  const std::string missing = join("missing");
  EXPECT_EQ(Lstat(missing).error().message(), "lstat " + missing + ": no such file or directory");
  EXPECT_EQ(Stat(missing).error().message(), "stat " + missing + ": no such file or directory");
  EXPECT_EQ(ReadDir(missing).error().message(), "open " + missing + ": no such file or directory");
  write("plain", "");
  EXPECT_EQ(ReadLink(join("plain")).error().message(), "readlink " + join("plain") + ": invalid argument");
  ASSERT_TRUE(MakeDir(join("sub"), 0755).ok());
  EXPECT_EQ(MakeDir(join("sub"), 0755).error().message(), "mkdir " + join("sub") + ": file exists");
}

TEST_F(FileInfoTest, ReadDirListsEveryEntryButDotAndDotDot) {
  write("a", "");
  ASSERT_TRUE(MakeDir(join("d"), 0755).ok());
  ASSERT_EQ(::symlink("a", join("l").c_str()), 0);
  auto entries = ReadDir(dir_);
  ASSERT_TRUE(entries.ok());
  std::sort(entries->begin(), entries->end(),
            [](const DirEntry& x, const DirEntry& y) { return x.name < y.name; });
  ASSERT_EQ(entries->size(), 3u);
  const FileType want[] = {FileType::kRegular, FileType::kDirectory, FileType::kSymlink};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*entries)[i].name, std::string(1, "adl"[i]));
    // A file system may not tell; when it does, it tells the truth.
    if ((*entries)[i].type) {
      EXPECT_EQ(*(*entries)[i].type, want[i]);
    }
  }
}

TEST_F(FileInfoTest, RemoveTreeRemovesDepthFirstWithoutFollowingLinks) {
  const std::string outside = dir_ + "-outside";
  ASSERT_TRUE(MakeDir(outside, 0755).ok());
  std::ofstream(outside + "/kept") << "x";
  ASSERT_TRUE(MakeDir(join("tree"), 0755).ok());
  ASSERT_TRUE(MakeDir(join("tree/sub"), 0755).ok());
  write("tree/sub/file", "x");
  ASSERT_EQ(::symlink(outside.c_str(), join("tree/link").c_str()), 0);
  RemoveTree(join("tree"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(join("tree"))));
  EXPECT_TRUE(fs::exists(outside + "/kept"));
  fs::remove_all(outside);
  RemoveTree(join("tree"));  // already gone: nothing to do
}

TEST(UserDirsTest, TempDirectoryIsTmpdirElseTmp) {
  {
    zvtest::ScopedEnv tmpdir("TMPDIR", "/some/where");
    EXPECT_EQ(TempDirectory(), "/some/where");
  }
  zvtest::ScopedEnv unset("TMPDIR", std::nullopt);
  EXPECT_EQ(TempDirectory(), "/tmp");
}

TEST(UserDirsTest, HomeDirectoryIsHomeElseThePasswordEntry) {
  {
    zvtest::ScopedEnv home("HOME", "/home/someone");
    auto got = HomeDirectory();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, "/home/someone");
  }
  zvtest::ScopedEnv unset("HOME", std::nullopt);
  // The account running the tests may have no entry, or one without a directory.
  if (auto fromPasswd = HomeDirectory(); fromPasswd.ok()) {
    EXPECT_FALSE(fromPasswd->empty());
  } else {
    EXPECT_EQ(fromPasswd.error().message(), "$HOME is not defined");
  }
}

}  // namespace
}  // namespace base
