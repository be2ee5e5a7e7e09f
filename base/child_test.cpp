#include "base/child.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/signals.h"
#include "tests/support/process.h"

namespace base {
namespace {

using namespace std::chrono_literals;

ChildCommand sh(const std::string& script) {
  ChildCommand s;
  s.program = "/bin/sh";
  s.args = {"-c", script};
  s.env = {"PATH=/usr/bin:/bin", "ZV_CHILD_TEST=yes"};
  s.pipeStdout = true;
  s.pipeStderr = true;
  return s;
}

TEST(LookPathTest, FindsExecutablesOnly) {
  EXPECT_EQ(LookPath("/bin/sh"), "/bin/sh");
  EXPECT_FALSE(LookPath("sh").empty());
  EXPECT_EQ(LookPath("zv-no-such-program-here"), "");
  EXPECT_EQ(LookPath("/etc/passwd"), "");  // not executable
  EXPECT_EQ(LookPath("/etc"), "");         // a directory
  EXPECT_EQ(LookPath(""), "");
}

struct RunCase {
  std::string name;
  std::string script;
  std::string input;
  std::string out, err;
  std::string error;  // "" for success
};

class RunTest : public testing::TestWithParam<RunCase> {};

TEST_P(RunTest, Runs) {
  const RunCase& c = GetParam();
  RunOutput out;
  Error err = RunChild(Context(), sh(c.script), c.input, out);
  EXPECT_EQ(err.message(), c.error);
  EXPECT_EQ(out.out, c.out);
  EXPECT_EQ(out.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(Cases, RunTest,
                         testing::Values(RunCase{"Echo", "echo hi; echo oops >&2", "", "hi\n", "oops\n", ""},
                                         RunCase{"Input", "cat; echo done >&2", "line one\nline two",
                                                 "line one\nline two", "done\n", ""},
                                         RunCase{"ExitStatus", "exit 3", "", "", "", "exit status 3"},
                                         RunCase{"Signal", "kill -TERM $$", "", "", "", "signal: TERM"},
                                         RunCase{"Environment", "printf '%s' \"$ZV_CHILD_TEST-$HOME\"", "",
                                                 "yes-", "", ""},
                                         RunCase{"EmptyStdin", "cat", "", "", "", ""}),
                         [](const auto& info) { return info.param.name; });

TEST(RunTest, LargeInputAndOutputBothWays) {
  std::string input(3 << 20, 'x');
  RunOutput out;
  Error err = RunChild(Context(), sh("cat; head -c 1000000 /dev/zero >&2"), input, out, 8 << 20);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out.out.size(), input.size());
  EXPECT_EQ(out.err.size(), 1000000u);
}

TEST(RunTest, OutputBeyondTheLimitIsDropped) {
  RunOutput out;
  Error err = RunChild(Context(), sh("head -c 100000 /dev/zero"), "", out, 10);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out.out.size(), 10u);
}

struct PastLimitCase {
  std::string name;
  std::string script;
  size_t limit;
  bool killed;
  size_t outSize, errSize;  // what was kept
};

class PastLimitTest : public testing::TestWithParam<PastLimitCase> {};

TEST_P(PastLimitTest, KillsOnlyPastTheLimit) {
  const PastLimitCase& c = GetParam();
  RunOutput out;
  Error err = RunChild(Context(), sh(c.script), "", out, c.limit, PastLimit::kKill);
  if (c.killed) {
    EXPECT_TRUE(is(err, ErrOutputLimit)) << err.message();
  } else {
    EXPECT_FALSE(err) << err.message();
  }
  EXPECT_EQ(out.out.size(), c.outSize);
  EXPECT_EQ(out.err.size(), c.errSize);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PastLimitTest,
    testing::Values(PastLimitCase{"AtTheLimit", "printf 0123456789", 10, false, 10, 0},
                    PastLimitCase{"OnePast", "printf 0123456789x", 10, true, 10, 0},
                    PastLimitCase{"ForEverOnStdout", "while :; do echo x; done", 1000, true, 1000, 0},
                    PastLimitCase{"ForEverOnStderr", "while :; do echo x >&2; done", 1000, true, 0, 1000},
                    // The shell only waits: the group's kill must reach the printer it started.
                    PastLimitCase{"ForEverInTheGroup", "yes & wait", 1 << 16, true, 1 << 16, 0}),
    [](const auto& info) { return info.param.name; });

TEST(RunTest, MissingProgram) {
  ChildCommand s;
  s.program = "zv-no-such-program-here";
  RunOutput out;
  Error err = RunChild(Context(), s, "", out);
  EXPECT_EQ(err.message(), R"(exec: "zv-no-such-program-here": executable file not found in $PATH)");
}

TEST(RunTest, CancelKillsTheChildAndWhatItStarted) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  RunOutput out;
  // The grandchild keeps stdout open; killing only the shell would leave the read waiting.
  Error err = RunChild(ctx, sh("sleep 30 & sleep 30"), "", out);
  EXPECT_TRUE(is(err, Canceled)) << err.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(RunTest, DeadlineEndsTheRun) {
  auto [ctx, cancel] = Context::WithTimeout(Context(), 200ms);
  RunOutput out;
  Error err = RunChild(ctx, sh("sleep 30"), "", out);
  EXPECT_TRUE(is(err, DeadlineExceeded)) << err.message();
}

TEST(ChildTest, WaitAfterClosingPipes) {
  auto c = Child::Start(sh("echo started; exec cat"));
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ((*c)->stdinFd(), -1);
  char buf[16];
  ASSERT_GT(::read((*c)->stdoutFd(), buf, sizeof buf), 0);
  (*c)->closeStdout();
  Error err = (*c)->wait(Context());
  EXPECT_FALSE(err) << err.message();
}

// The exec itself fails (the script's interpreter does not exist): its errno
// comes back from Start.
TEST(ChildTest, AFailedExecIsStartsError) {
  zvtest::TempDir dir;
  dir.write("bad", "#!/zv-no-such-interpreter\n", 0755);
  ChildCommand s;
  s.program = dir.join("bad");
  auto c = Child::Start(s);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "fork/exec " + dir.join("bad") + ": no such file or directory");
}

// zv blocks the signals it routes and ignores SIGPIPE; a child starts with
// neither, so each signal below ends the shell that sends it to itself.
TEST(ChildTest, AChildStartsWithDefaultSignals) {
  ASSERT_TRUE(BlockTerminationSignals().ok());
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
  for (auto [name, signal] : {std::pair{"TERM", SIGTERM}, {"INT", SIGINT}, {"PIPE", SIGPIPE}}) {
    RunOutput out;
    Error err = RunChild(Context(), sh(std::string("kill -") + name + " $$; exit 7"), "", out);
    auto* e = as<ExitError>(err);
    ASSERT_NE(e, nullptr) << name << ": " << err.message();
    EXPECT_EQ(e->signal(), signal) << name;
  }
  ::sigaction(SIGPIPE, &saved, nullptr);
  UnblockTerminationSignals();
}

// Children of several threads at once, each waited for by its own thread: an
// end seen by one waiter is not lost to the others.
TEST(ChildTest, ManyChildrenAtOnceEachGetTheirOwnStatus) {
  constexpr int kThreads = 8, kRuns = 5;
  std::vector<std::string> failures[kThreads];
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t, &failures] {
        for (int r = 0; r < kRuns; ++r) {
          RunOutput out;
          int code = 1 + (t * kRuns + r) % 100;
          Error err = RunChild(Context(), sh("exit " + std::to_string(code)), "", out);
          if (err.message() != "exit status " + std::to_string(code)) failures[t].push_back(err.message());
        }
      });
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(failures[t].empty()) << t << ": " << failures[t].front();
}

TEST(ChildTest, DestructorKillsARunningChild) {
  int pid = 0;
  {
    auto c = Child::Start(sh("exec sleep 30"));
    ASSERT_TRUE(c.ok());
    pid = (*c)->pid();
  }
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: no such process
}

}  // namespace
}  // namespace base

namespace base {
namespace {

TEST(EnvironTest, DropsTheNamedVariables) {
  ::setenv("ZV_CHILD_DROP", "secret", 1);
  ::setenv("ZV_CHILD_DROPX", "kept", 1);
  auto env = Environ({"ZV_CHILD_DROP"});
  EXPECT_EQ(std::count(env.begin(), env.end(), "ZV_CHILD_DROP=secret"), 0);
  EXPECT_EQ(std::count(env.begin(), env.end(), "ZV_CHILD_DROPX=kept"), 1);
  auto all = Environ();
  EXPECT_EQ(std::count(all.begin(), all.end(), "ZV_CHILD_DROP=secret"), 1);
  ::unsetenv("ZV_CHILD_DROP");
  ::unsetenv("ZV_CHILD_DROPX");
}

}  // namespace
}  // namespace base
