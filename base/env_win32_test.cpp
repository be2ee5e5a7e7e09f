#include <windows.h>

#include <gtest/gtest.h>

#include "base/env.h"

namespace base {
namespace {

TEST(EnvWin32, ValuesComeInUtf8AndEmptyIsNotUnset) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"ZV_TEST_ENV_WIDE", L"C:\\Users\\J\u00f6rg\\\u65e5"));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"ZV_TEST_ENV_EMPTY", L""));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"ZV_TEST_ENV_LONG", std::wstring(300, L'x').c_str()));
  ::SetEnvironmentVariableW(L"ZV_TEST_ENV_UNSET", nullptr);
  EXPECT_EQ(LookupEnv("ZV_TEST_ENV_WIDE"), "C:\\Users\\J\xc3\xb6rg\\\xe6\x97\xa5");
  EXPECT_EQ(LookupEnv("ZV_TEST_ENV_EMPTY"), "");
  EXPECT_EQ(LookupEnv("ZV_TEST_ENV_LONG"), std::string(300, 'x'));
  EXPECT_EQ(LookupEnv("ZV_TEST_ENV_UNSET"), std::nullopt);
  EXPECT_EQ(LookupEnv("zv_test_env_wide"), LookupEnv("ZV_TEST_ENV_WIDE"));  // names ignore case
  EXPECT_EQ(LookupEnv("ZV_TEST_ENV_WIDE=x"), std::nullopt);
  EXPECT_EQ(LookupEnv(""), std::nullopt);
}

}  // namespace
}  // namespace base
