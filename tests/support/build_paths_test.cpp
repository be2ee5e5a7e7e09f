#include "tests/support/build_paths.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace zvtest {
namespace {

namespace fs = std::filesystem;

TEST(BesideTest, ResolvesAgainstTheRunningProgramsFolder) {
  fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(std::string(BesideTest(self.filename().c_str())), self.string());
  EXPECT_EQ(std::string(BesideTest("../x/./y")), (self.parent_path().parent_path() / "x" / "y").string());
}

TEST(BesideTest, TheSameTextTwiceGivesOneLastingString) {
  const char* a = BesideTest("a/b");
  EXPECT_EQ(a, BesideTest("a/b"));
  EXPECT_NE(a, BesideTest("a/c"));
}

}  // namespace
}  // namespace zvtest
