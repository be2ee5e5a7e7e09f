#include "base/env.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Env, LookupAndGet) {
  ::setenv("ZV_TEST_ENV_SET", "value", 1);
  ::setenv("ZV_TEST_ENV_EMPTY", "", 1);
  ::unsetenv("ZV_TEST_ENV_UNSET");
  EXPECT_EQ(LookupEnv("ZV_TEST_ENV_SET"), "value");
  EXPECT_EQ(LookupEnv("ZV_TEST_ENV_EMPTY"), "");
  EXPECT_EQ(LookupEnv("ZV_TEST_ENV_UNSET"), std::nullopt);
  EXPECT_EQ(Getenv("ZV_TEST_ENV_SET"), "value");
  EXPECT_EQ(Getenv("ZV_TEST_ENV_UNSET"), "");
  EXPECT_EQ(LookupEnv("ZV_TEST_ENV_SET=value"), std::nullopt);
  EXPECT_EQ(LookupEnv(""), std::nullopt);
}

}  // namespace
}  // namespace base
