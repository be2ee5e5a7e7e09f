#include <windows.h>

#include <gtest/gtest.h>

#include "base/file_info.h"
#include "base/files.h"
#include "base/user_dirs.h"
#include "base/wide_win32.h"

namespace base {
namespace {

class FileInfoWin32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = MakeTempDir(TempDirectory(), "zv-fileinfo-");
    ASSERT_TRUE(made.ok()) << made.error().message();
    dir_ = *made;
  }
  void TearDown() override { RemoveTree(dir_); }
  std::string join(const std::string& name) const { return dir_ + "\\" + name; }
  static void write(const std::string& path, std::string_view content) {
    auto fd = CreateExclusive(path, 0600);
    ASSERT_TRUE(fd.ok()) << fd.error().message();
    ASSERT_TRUE(WriteAll(fd->get(), content, path).ok());
  }

  std::string dir_;
};

// Windows keeps no permission bits: they come from the read-only attribute.
TEST_F(FileInfoWin32Test, ModesFromTheReadOnlyAttribute) {
  write(join("rw"), "12345");
  write(join("ro"), "x");
  ASSERT_TRUE(::SetFileAttributesW(Widen(join("ro")).c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(MakeDir(join("sub"), 0700).ok());
  auto rw = Lstat(join("rw")), ro = Lstat(join("ro")), sub = Lstat(join("sub"));
  ASSERT_TRUE(rw.ok() && ro.ok() && sub.ok());
  EXPECT_EQ(rw->type, FileType::kRegular);
  EXPECT_EQ(rw->mode, 0666u);
  EXPECT_EQ(rw->size, 5u);
  EXPECT_EQ(ro->mode, 0444u);
  EXPECT_EQ(sub->type, FileType::kDirectory);
  EXPECT_EQ(sub->mode, 0777u);
  EXPECT_EQ(sub->owner, CurrentUserId());
}

TEST_F(FileInfoWin32Test, ListsAndRemovesATreeWithReadOnlyFiles) {
  ASSERT_TRUE(MakeDir(join("sub"), 0700).ok());
  write(join("sub\\f\u00e9"), "x");
  ASSERT_TRUE(::SetFileAttributesW(Widen(join("sub\\f\u00e9")).c_str(), FILE_ATTRIBUTE_READONLY));
  auto entries = ReadDir(join("sub"));
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "f\u00e9");
  EXPECT_EQ((*entries)[0].type, FileType::kRegular);
  RemoveTree(join("sub"));
  EXPECT_FALSE(Lstat(join("sub")).ok());
}

TEST_F(FileInfoWin32Test, FailuresNameTheCallAndThePath) {
  EXPECT_EQ(Lstat(join("missing")).error().message(),
            "lstat " + join("missing") + ": no such file or directory");
  EXPECT_EQ(ReadDir(join("missing")).error().message(),
            "open " + join("missing") + ": no such file or directory");
}

TEST(UserDirsWin32Test, TempDirectoryHasNoTrailingSeparator) {
  const std::string t = TempDirectory();
  ASSERT_FALSE(t.empty());
  EXPECT_NE(t.back(), '\\');
}

}  // namespace
}  // namespace base
