#include "base/executable.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ExecutablePath, IsTheRunningTestProgram) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_TRUE(std::filesystem::equivalent(*path, "/proc/self/exe"));
  EXPECT_EQ(std::filesystem::path(*path).filename(), "base_test");
}

}  // namespace
}  // namespace base
