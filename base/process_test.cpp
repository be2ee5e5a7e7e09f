#include "base/process.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>


namespace base {
namespace {

using namespace std::chrono_literals;

TEST(StartDetached, RunsWithoutWaiting) {
  char tmpl[] = "/tmp/zv-process-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string marker = std::string(tmpl) + "/done";
  auto readMarker = [&] {
    std::ifstream f(marker);
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return s;
  };
  auto start = std::chrono::steady_clock::now();
  // The arguments reach the program as they are: no shell word splitting.
  auto st = StartDetached("/bin/sh", {"-c", "sleep 0.3; echo \"$0\" > \"$1\"", "a b", marker});
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  for (int i = 0; i < 400 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 50 && readMarker().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(readMarker(), "a b\n");
  std::filesystem::remove_all(tmpl);
}

TEST(StartDetached, LeavesOutNamedVariables) {
  char tmpl[] = "/tmp/zv-process-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string marker = std::string(tmpl) + "/env";
  ::setenv("ZV_PROCESS_TEST_SECRET", "s3cret", 1);
  ::setenv("ZV_PROCESS_TEST_SECRET_KEPT", "kept", 1);
  auto st = StartDetached("/bin/sh", {"-c", "env > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"", marker},
                          {"ZV_PROCESS_TEST_SECRET"});
  ::unsetenv("ZV_PROCESS_TEST_SECRET");
  ::unsetenv("ZV_PROCESS_TEST_SECRET_KEPT");
  ASSERT_TRUE(st.ok()) << st.error().message();
  for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream f(marker);
  std::string env((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(env.find("ZV_PROCESS_TEST_SECRET="), std::string::npos) << env;
  EXPECT_NE(env.find("ZV_PROCESS_TEST_SECRET_KEPT=kept"), std::string::npos) << env;
  std::filesystem::remove_all(tmpl);
}

TEST(StartDetached, MissingProgramIsAnError) {
  auto st = StartDetached("zv-no-such-program-here", {"x"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "exec: \"zv-no-such-program-here\": executable file not found in $PATH");
  auto abs = StartDetached("/nonexistent/dir/prog", {});
  ASSERT_FALSE(abs.ok());
  EXPECT_NE(abs.error().message().find("No such file or directory"), std::string::npos) << abs.error().message();
}

}  // namespace
}  // namespace base
