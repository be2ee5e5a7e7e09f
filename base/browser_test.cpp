#include "base/browser.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "tests/support/process.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(OpenBrowser, StartsXdgOpenWithTheUrlAsOneArgument) {
  zvtest::TempDir dir;
  std::string marker = dir.join("args");
  dir.write("bin/xdg-open", "#!/bin/sh\nprintf '%s|' \"$@\" > '" + marker + "'\n", 0755);
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  zvtest::ScopedEnv path("PATH", dir.join("bin") + ":" + oldPath);
  EXPECT_FALSE(OpenInBrowser("https://example.com/a b?x=1&y=$(id)"));
  for (int i = 0; i < 200 && dir.read("args").value_or("").empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(dir.read("args").value_or(""), "https://example.com/a b?x=1&y=$(id)|");
}

TEST(OpenBrowser, OnlyWebAddressesReachTheOpener) {
  zvtest::TempDir dir;
  std::string marker = dir.join("args");
  dir.write("bin/xdg-open", "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + marker + "'\n", 0755);
  zvtest::ScopedEnv path("PATH", dir.join("bin"));
  for (const char* url :
       {"file:///etc/passwd", "--help", "javascript:alert(1)", "smb://host/share", "https://"}) {
    auto err = OpenInBrowser(url);
    ASSERT_TRUE(err) << url;
    EXPECT_EQ(err.message(), "not a web address: " + quote(url));
  }
  EXPECT_FALSE(OpenInBrowser("HTTPS://example.com/ok"));
  for (int i = 0; i < 200 && dir.read("args").value_or("").empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(dir.read("args").value_or(""), "HTTPS://example.com/ok|");
}

TEST(OpenBrowser, MissingOpenerIsAnError) {
  zvtest::TempDir dir;
  zvtest::ScopedEnv path("PATH", dir.path());
  auto err = OpenInBrowser("https://x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "exec: \"xdg-open\": executable file not found in $PATH");
}

}  // namespace
}  // namespace base
