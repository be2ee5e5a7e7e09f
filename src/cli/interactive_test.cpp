#include "cli/interactive.h"

#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace zv::cli {
namespace {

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

}  // namespace
}  // namespace zv::cli
