#include "tests/support/process.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace zvtest {
namespace {

TEST(RunProgram, CapturesOutputsStatusAndStdin) {
  auto r = RunProgram("/bin/sh", RunOptions()
                                     .withArgs({"-c", "read x; echo out:$x; echo err:$FOO >&2; exit 3"})
                                     .withEnv("FOO", "bar")
                                     .withStdin("hello\n"));
  EXPECT_EQ(r.startError, "");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "out:hello\n");
  EXPECT_EQ(r.err, "err:bar\n");
  EXPECT_FALSE(r.timedOut);
}

TEST(RunProgram, UnsetAndCwd) {
  TempDir dir;
  ScopedEnv env("ZVTEST_GONE", "x");
  auto r = RunProgram("sh", RunOptions()
                                .withArgs({"-c", "pwd; echo ${ZVTEST_GONE:-unset}"})
                                .withoutEnv("ZVTEST_GONE")
                                .withCwd(dir.path()));
  EXPECT_EQ(r.out, dir.path() + "\nunset\n");
}

TEST(RunProgram, TimeoutKills) {
  auto r = RunProgram("/bin/sleep", RunOptions().withArgs({"30"}).withTimeout(200ms));
  EXPECT_TRUE(r.timedOut);
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST(RunProgram, MissingProgram) {
  auto r = RunProgram("/nonexistent/prog");
  EXPECT_NE(r.startError, "");
  EXPECT_EQ(r.status, 127);
}

TEST(RunProgram, LargeStdin) {
  std::string big(1 << 20, 'x');
  auto r = RunProgram("/usr/bin/wc", RunOptions().withArgs({"-c"}).withStdin(big));
  EXPECT_EQ(r.out, "1048576\n");
}

TEST(Child, SignalWhileRunning) {
  auto c = Child::Start("/bin/sh", RunOptions().withArgs({"-c", "echo ready; exec sleep 30"}));
  ASSERT_TRUE(c->waitForOutput("ready"));
  c->signal(SIGTERM);
  auto r = c->wait();
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.status, 128 + SIGTERM);
}

TEST(Child, InteractiveStdin) {
  auto c = Child::Start("/bin/sh", RunOptions()
                                       .withArgs({"-c", "read a; echo got $a; read b; echo got $b"})
                                       .withOpenStdin());
  c->send("one\n");
  ASSERT_TRUE(c->waitForOutput("got one"));
  c->send("two\n");
  c->closeStdin();
  auto r = c->wait();
  EXPECT_EQ(r.out, "got one\ngot two\n");
}

TEST(PtyChild, IsATerminalAndTakesInput) {
  auto p = PtyChild::Start("/bin/sh", RunOptions().withArgs({"-c", "test -t 0 && echo tty; read x; echo got:$x"}));
  ASSERT_TRUE(p->waitForOutput("tty"));
  p->send("abc\n");
  auto r = p->wait();
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("got:abc"), std::string::npos) << r.out;
}

TEST(PtyChild, CtrlCIsSigint) {
  auto p = PtyChild::Start("/bin/sh", RunOptions().withArgs({"-c", "echo ready; exec sleep 30"}));
  ASSERT_TRUE(p->waitForOutput("ready"));
  p->send("\x03");
  auto r = p->wait();
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.signal, SIGINT);
}

TEST(TempDir, WriteReadRemove) {
  std::string path;
  {
    TempDir d;
    path = d.path();
    auto f = d.write("a/b/c.txt", "data");
    EXPECT_EQ(d.read("a/b/c.txt").value_or(""), "data");
    EXPECT_EQ(d.read(f).value_or(""), "data");
    EXPECT_FALSE(d.read("missing").has_value());
  }
  EXPECT_FALSE(TempDir().read(path + "/a/b/c.txt").has_value());
}

}  // namespace
}  // namespace zvtest
