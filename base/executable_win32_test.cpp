#include "base/executable.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ExecutablePath, IsThisTestProgramsFile) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_TRUE(path->ends_with("\\base_test.exe")) << *path;
  struct _stat64 st {};
  EXPECT_EQ(::_stat64(path->c_str(), &st), 0) << *path;
}

}  // namespace
}  // namespace base
