#include "cli/platform.h"

#include <pty.h>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/text.h"
#include "cli/hooks.h"
#include "tests/support/process.h"

namespace zv::cli {
namespace {

using namespace std::chrono_literals;

TEST(Interactive, NeedsATerminalAndNoCI) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  base::FdReader tty(slave);
  base::StringReader fakeTty("", true);
  base::StringWriter out;
  Command cmd("zv", "");
  {
    zvtest::ScopedEnv ci("CI", std::nullopt);
    cmd.SetIO({&tty, &out, &out});
    EXPECT_TRUE(terminalInteractive(cmd));
    cmd.SetIO({&fakeTty, &out, &out});  // not an operating-system file
    EXPECT_FALSE(terminalInteractive(cmd));
  }
  {
    zvtest::ScopedEnv ci("CI", "");
    cmd.SetIO({&tty, &out, &out});
    EXPECT_TRUE(terminalInteractive(cmd));
  }
  {
    zvtest::ScopedEnv ci("CI", "true");
    EXPECT_FALSE(terminalInteractive(cmd));
  }
  ::close(master);
  ::close(slave);
}

TEST(Sleep, WaitsOrEndsWithTheContext) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sleepFor(base::Context::Background(), 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(base::is(sleepFor(ctx, 10s), base::Canceled));
}

TEST(OpenIfEnabled, CallsTheOpenerAndReportsFailure) {
  std::vector<std::string> opened;
  Hooks hooks;
  hooks.openBrowser = [&](const std::string& url) -> base::Error {
    opened.push_back(url);
    return url == "https://fail" ? base::newError("exec: \"xdg-open\": executable file not found in $PATH")
                                 : base::Error();
  };
  base::StringWriter w;
  openIfEnabled(hooks.openBrowser, w, false, "https://a");
  openIfEnabled(hooks.openBrowser, w, true, "");
  openIfEnabled(hooks.openBrowser, w, true, "https://ok");
  EXPECT_EQ(w.str(), "");
  openIfEnabled(hooks.openBrowser, w, true, "https://fail");
  EXPECT_EQ(w.str(), "(couldn't open a browser: exec: \"xdg-open\": executable file not found in $PATH)\n");
  EXPECT_EQ(opened, (std::vector<std::string>{"https://ok", "https://fail"}));
}

TEST(OpenBrowser, StartsXdgOpenWithTheUrlAsOneArgument) {
  zvtest::TempDir dir;
  std::string marker = dir.join("args");
  dir.write("bin/xdg-open", "#!/bin/sh\nprintf '%s|' \"$@\" > '" + marker + "'\n", 0755);
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  zvtest::ScopedEnv path("PATH", dir.join("bin") + ":" + oldPath);
  EXPECT_FALSE(openInBrowser("https://example.com/a b?x=1&y=$(id)"));
  for (int i = 0; i < 200 && dir.read("args").value_or("").empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(dir.read("args").value_or(""), "https://example.com/a b?x=1&y=$(id)|");
}

TEST(OpenBrowser, OnlyWebAddressesReachTheOpener) {
  zvtest::TempDir dir;
  std::string marker = dir.join("args");
  dir.write("bin/xdg-open", "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + marker + "'\n", 0755);
  zvtest::ScopedEnv path("PATH", dir.join("bin"));
  for (const char* url : {"file:///etc/passwd", "--help", "javascript:alert(1)", "smb://host/share", "https://"}) {
    auto err = openInBrowser(url);
    ASSERT_TRUE(err) << url;
    EXPECT_EQ(err.message(), "not a web address: " + base::quote(url));
  }
  EXPECT_FALSE(openInBrowser("HTTPS://example.com/ok"));
  for (int i = 0; i < 200 && dir.read("args").value_or("").empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(dir.read("args").value_or(""), "HTTPS://example.com/ok|");
}

TEST(OpenBrowser, MissingOpenerIsAnError) {
  zvtest::TempDir dir;
  zvtest::ScopedEnv path("PATH", dir.path());
  auto err = openInBrowser("https://x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "exec: \"xdg-open\": executable file not found in $PATH");
}

}  // namespace
}  // namespace zv::cli
