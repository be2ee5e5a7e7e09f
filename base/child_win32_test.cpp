// Children on Windows, driven through cmd.exe (a program every Windows and
// Wine has): exit statuses, captured streams, the environment given, kill and
// cancellation.
#include "base/child.h"

#include <windows.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"

namespace base {
namespace {

using namespace std::chrono_literals;

ChildCommand cmd(std::vector<std::string> args, std::vector<std::string> env = Environ()) {
  return {.program = "cmd",
          .args = std::move(args),
          .env = std::move(env),
          .pipeStdin = false,
          .pipeStdout = true,
          .pipeStderr = true};
}

TEST(ChildWin32, RunChildCapturesOutputAndStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out, err, error;
  };
  const Case cases[] = {
      {"success", {"/c", "echo hello"}, "hello\r\n", "", ""},
      {"exit status", {"/c", "exit 7"}, "", "", "exit status 7"},
      {"both streams", {"/c", "echo out& echo err 1>&2& exit 1"}, "out\r\n", "err \r\n", "exit status 1"},
  };
  for (const Case& c : cases) {
    RunOutput out;
    Error err = RunChild(Context(), cmd(c.args), "", out);
    EXPECT_EQ(err ? err.message() : "", c.error) << c.name;
    EXPECT_EQ(out.out, c.out) << c.name;
    EXPECT_EQ(out.err, c.err) << c.name;
    if (auto* ee = as<ExitError>(err)) {
      EXPECT_EQ(ee->signal(), 0) << c.name;
    }
  }
}

TEST(ChildWin32, InputReachesTheChildAndOutputIsCutAtTheLimit) {
  RunOutput out;
  // more copies its input to a pipe as it is.
  Error err = RunChild(Context(), cmd({"/c", "more"}), "one\r\ntwo\r\n", out);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(out.out, "one\r\ntwo\r\n");
  RunOutput cut;
  EXPECT_FALSE(RunChild(Context(), cmd({"/c", "echo 0123456789"}), "", cut, 4));
  EXPECT_EQ(cut.out, "0123");
}

TEST(ChildWin32, AChildPrintingForEverIsKilledPastTheLimit) {
  RunOutput out;
  // An endless loop of echoes: only the kill ends it.
  Error err = RunChild(Context(), cmd({"/c", "for /L %i in (0,0,1) do @echo 0123456789"}), "", out, 64,
                       PastLimit::kKill);
  EXPECT_TRUE(is(err, ErrOutputLimit)) << err.message();
  EXPECT_EQ(out.out.size(), 64u);
}

TEST(ChildWin32, GetsTheEnvironmentGivenAndNoOther) {
  RunOutput out;
  std::vector<std::string> env = Environ({"ZV_CHILD_SEEN"});
  // ASCII: cmd.exe writes to a pipe in the ANSI code page.
  env.push_back("ZV_CHILD_SEEN=cafe au lait");
  EXPECT_FALSE(RunChild(Context(), cmd({"/c", "echo %ZV_CHILD_SEEN%"}, env), "", out));
  EXPECT_EQ(out.out, "cafe au lait\r\n");
}

TEST(ChildWin32, ArgumentsArriveAsGiven) {
  RunOutput out;
  // cmd.exe echoes its own line back after /c, quotes and all.
  EXPECT_FALSE(RunChild(Context(), cmd({"/c", "echo", "two words"}), "", out));
  EXPECT_EQ(out.out, "\"two words\"\r\n");
}

TEST(ChildWin32, MissingProgramIsNotFound) {
  ChildCommand missing = cmd({});
  missing.program = "zv-no-such-program";
  auto c = Child::Start(missing);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "exec: \"zv-no-such-program\": executable file not found in $PATH");
}

TEST(ChildWin32, KillEndsTheChildAndItsOwnChildren) {
  // The child waits on a grandchild that holds our output pipe open: only the
  // job's kill ends both and lets the pipe close.
  auto started = Child::Start(cmd({"/c", "cmd /c pause"}));
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto& child = *started;
  child->kill();
  Error err = child->wait(Context());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "signal: killed");
  EXPECT_FALSE(child->wait(Context()).message().empty());
}

TEST(ChildWin32, CancelKillsAndReturnsTheContextsError) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto started = Child::Start(
      {.program = "cmd", .args = {"/c", "pause"}, .env = Environ(), .pipeStdin = true, .pipeStdout = true});
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::thread canceller([&cancel] { cancel(newError("stop")); });
  Error err = (*started)->wait(ctx);
  canceller.join();
  EXPECT_EQ(err, Canceled);
}

}  // namespace
}  // namespace base
