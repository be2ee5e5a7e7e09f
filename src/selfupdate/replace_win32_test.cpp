// replaceExecutable on Windows' own calls: the old file moves aside to ".old"
// before the new one takes its name, and goes once nothing runs from it (a
// running one stays until the next update: scripts/windows shows that with
// zv.exe update under Wine).
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file_info.h"
#include "base/files.h"
#include "base/user_dirs.h"
#include "selfupdate/replace.h"

namespace zv::selfupdate {
namespace {

class ReplaceWin32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = base::MakeTempDir(base::TempDirectory(), "zv-replace-");
    ASSERT_TRUE(made.ok()) << made.error().message();
    dir_ = *made;
    exe_ = dir_ + "\\zv.exe";
    write(exe_, "old binary");
  }
  void TearDown() override { base::RemoveTree(dir_); }
  static void write(const std::string& path, std::string_view content) {
    auto fd = base::CreateExclusive(path, 0600);
    ASSERT_TRUE(fd.ok()) << fd.error().message();
    ASSERT_TRUE(base::WriteAll(fd->get(), content, path).ok());
  }
  static std::string read(const std::string& path) {
    auto r = base::ReadRegularFile(base::Context::Background(), path, 1 << 20);
    return r.ok() ? *r : "<" + r.error().message() + ">";
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    if (auto entries = base::ReadDir(dir_); entries.ok())
      for (const base::DirEntry& e : *entries) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_, exe_;
};

TEST_F(ReplaceWin32Test, RunningExecutablesAreMovedAsideFirst) {
  EXPECT_FALSE(canReplaceRunningExecutable());
  EXPECT_TRUE(systemFileOps().moveAsideFirst);
}

TEST_F(ReplaceWin32Test, NewBytesTakeThePathAndNothingStaysBeside) {
  ASSERT_TRUE(replaceExecutable(exe_, "new binary", 0755, "https://api.zarvo.com").ok());
  EXPECT_EQ(read(exe_), "new binary");
  EXPECT_EQ(names(), std::vector<std::string>{"zv.exe"});
}

TEST_F(ReplaceWin32Test, AnEarlierOldFileAndTemporaryFilesGo) {
  write(exe_ + ".old", "older binary");
  write(dir_ + "\\.zv-update-0123456789abcdef", "killed run");
  ASSERT_TRUE(replaceExecutable(exe_, "new binary", 0755, "https://api.zarvo.com").ok());
  EXPECT_EQ(read(exe_), "new binary");
  EXPECT_EQ(names(), std::vector<std::string>{"zv.exe"});
}

}  // namespace
}  // namespace zv::selfupdate
