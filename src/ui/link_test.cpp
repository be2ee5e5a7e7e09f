#include "ui/link.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ui/terminal.h"
#include "ui/test_env.h"

namespace zv::ui {
namespace {

struct LinkCase {
  const char* name;
  bool terminal;
  std::optional<std::string> noColor;
  std::string label;
  std::string url;
  std::string want;
};

class LinkToTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkToTest, Renders) {
  const LinkCase& c = GetParam();
  ScopedNoColor env(c.noColor);
  base::StringWriter w(c.terminal);
  EXPECT_EQ(LinkTo(w, c.label, c.url), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkToTest,
    ::testing::Values(
        LinkCase{"EmptyUrlOnTerminal", true, std::nullopt, "open", "", "open"},
        LinkCase{"EmptyUrlOffTerminal", false, std::nullopt, "open", "", "open"},
        LinkCase{"PipeGivesUrl", false, std::nullopt, "open", "https://z.example/a", "https://z.example/a"},
        LinkCase{"NoColorGivesUrl", true, std::string("1"), "open", "https://z.example/a",
                 "https://z.example/a"},
        LinkCase{"EmptyNoColorStillLinks", true, std::string(""), "open", "https://z.example/a",
                 "\033]8;;https://z.example/a\033\\\033[1m\033[36m\033[4mopen\033[0m\033]8;;\033\\"},
        LinkCase{
            "ControlBytesAreInertOnTerminal", true, std::nullopt, "o\033[2Jpen", "https://z.example/\033\\\a",
            "\033]8;;https://z.example/%1B\\%07\033\\\033[1m\033[36m\033[4mo%1B[2Jpen\033[0m\033]8;;\033\\"},
        LinkCase{"ControlBytesAreInertWithNoColor", true, std::string("1"), "open", "https://z.example/\033x",
                 "https://z.example/%1Bx"},
        // Through a pipe the bytes still reach a terminal (tee) or a CI log viewer.
        LinkCase{"ControlBytesAreInertThroughAPipe", false, std::nullopt, "open",
                 "https://z.example/\033]0;x\a", "https://z.example/%1B]0;x%07"},
        LinkCase{"C1AndBidiAreInert", false, std::nullopt, "open",
                 "https://z.example/\xc2\x9b"
                 "2J\xe2\x80\xae"
                 "ab",
                 "https://z.example/%C2%9B2J%E2%80%AEab"},
        LinkCase{"InvalidUtf8IsInert", false, std::nullopt, "open", "https://z.example/\xff",
                 "https://z.example/%FF"},
        LinkCase{"PipeKeepsOtherUnicode", false, std::nullopt, "open", "https://z.example/caf\xc3\xa9",
                 "https://z.example/caf\xc3\xa9"},
        LinkCase{"Terminal", true, std::nullopt, "open", "https://z.example/a?b=c",
                 "\033]8;;https://z.example/a?b=c\033\\\033[1m\033[36m\033[4mopen\033[0m\033]8;;\033\\"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LinkTest, UsesUrlAsLabel) {
  ScopedNoColor env(std::nullopt);
  base::StringWriter tty(true), pipe(false);
  EXPECT_EQ(Link(tty, "https://z.example"),
            "\033]8;;https://z.example\033\\\033[1m\033[36m\033[4mhttps://z.example\033[0m\033]8;;\033\\");
  EXPECT_EQ(Link(pipe, "https://z.example"), "https://z.example");
  EXPECT_EQ(Link(tty, ""), "");
}

TEST(TerminalTest, PipeIsNotATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  base::FdWriter w(fds[1]);
  EXPECT_FALSE(isTerminal(w));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(TerminalTest, PseudoTerminalIsATerminal) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminals here";
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  base::FdWriter w(slave);
  EXPECT_TRUE(isTerminal(w));
  ::close(slave);
  ::close(master);
}

TEST(TerminalTest, NoColorNeedsANonEmptyValue) {
  {
    ScopedNoColor env(std::nullopt);
    EXPECT_FALSE(noColor());
  }
  {
    ScopedNoColor env(std::string(""));
    EXPECT_FALSE(noColor());
  }
  {
    ScopedNoColor env(std::string("0"));
    EXPECT_TRUE(noColor());
  }
}

}  // namespace
}  // namespace zv::ui
