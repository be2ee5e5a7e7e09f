#include "base/terminal.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal pair owned by the test.
struct Pty {
  int master = -1, slave = -1;
  Pty() { EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  std::string drain() {
    std::string got;
    char buf[256];
    for (;;) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
};

TEST(Terminal, Detects) {
  Pty p;
  EXPECT_TRUE(IsTerminal(p.slave));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(IsTerminal(fds[0]));
  EXPECT_FALSE(IsTerminal(-1));
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(IsTerminalReader(StringReader("x", true)));  // not an OS descriptor
  EXPECT_TRUE(IsTerminalReader(FdReader(p.slave)));
}

TEST(Terminal, ReadsWithoutEchoAndRestores) {
  Pty p;
  termios before{};
  ASSERT_EQ(::tcgetattr(p.slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ECHO);
  std::thread typist([&] {
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(::write(p.master, "s3cret\r\n", 8), 8);
  });
  auto got = ReadLineNoEcho(Context::Background(), p.slave);
  typist.join();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "s3cret");
  termios after{};
  ASSERT_EQ(::tcgetattr(p.slave, &after), 0);
  EXPECT_TRUE(after.c_lflag & ECHO);
  ::fcntl(p.master, F_SETFL, O_NONBLOCK);
  EXPECT_EQ(p.drain().find("s3cret"), std::string::npos);
}

// The prompt goes out only once echo is off: a fast typist's secret never shows.
TEST(Terminal, ThePromptIsWrittenWithEchoAlreadyOff) {
  Pty p;
  bool echoAtPrompt = true;
  auto prompt = [&]() -> Status {
    termios now{};
    if (::tcgetattr(p.slave, &now) == 0) echoAtPrompt = (now.c_lflag & ECHO) != 0;
    // Typed at once after the prompt, before the read begins.
    if (::write(p.master, "fast\n", 5) != 5) return newError("write to the terminal failed");
    return {};
  };
  auto got = ReadLineNoEcho(Context::Background(), p.slave, prompt);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "fast");
  EXPECT_FALSE(echoAtPrompt);
  ::fcntl(p.master, F_SETFL, O_NONBLOCK);
  EXPECT_EQ(p.drain().find("fast"), std::string::npos);
  auto failing =
      ReadLineNoEcho(Context::Background(), p.slave, [] { return Status(newError("write: EIO")); });
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error().message(), "write: EIO");
}

// The caller prints the line break itself, so the terminal must not echo one.
TEST(Terminal, TheLineFeedIsNotEchoedEither) {
  Pty p;
  std::thread typist([&] {
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(::write(p.master, "abc\n", 4), 4);
  });
  auto got = ReadLineNoEcho(Context::Background(), p.slave);
  typist.join();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "abc");
  ::fcntl(p.master, F_SETFL, O_NONBLOCK);
  EXPECT_EQ(p.drain(), "");
}

TEST(Terminal, CancelWakesTheRead) {
  Pty p;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto got = ReadLineNoEcho(ctx, p.slave);
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(is(got.error(), Canceled));
}

TEST(Terminal, DeadlineEndsTheRead) {
  Pty p;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  auto got = ReadLineNoEcho(ctx, p.slave);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(is(got.error(), DeadlineExceeded));
  cancel();
}

TEST(Terminal, EndOfInputOnAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  auto got = ReadLineNoEcho(Context::Background(), fds[0]);
  ::close(fds[0]);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(is(got.error(), ErrEndOfInput));
}

}  // namespace
}  // namespace base
