#include "cli/exit.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/signals.h"
#include "cli/main.h"

namespace zv::cli {
namespace {

using namespace std::chrono_literals;

TEST(ExitCode, Table) {
  auto plain = base::newError("boom");
  auto [term, cancelTerm] = base::Context::WithCancel(base::Context::Background());
  cancelTerm(Terminated);
  auto [intr, cancelIntr] = base::Context::WithCancel(base::Context::Background());
  cancelIntr(Interrupted);
  base::Context live;
  struct Case {
    const base::Context* ctx;
    base::Error err;
    int want;
  } cases[] = {
      {&live, {}, 0},
      {&live, plain, 1},
      {&term, {}, 143},
      {&term, plain, 143},
      {&intr, plain, 1},
      {&intr, {}, 0},
      {&live, base::wrap("watch", withExitCode(130, plain)), 130},
      {&term, withExitCode(130, plain), 130},
  };
  for (const auto& c : cases) EXPECT_EQ(ExitCode(*c.ctx, c.err), c.want) << c.err.message();
  EXPECT_EQ(withExitCode(130, plain).message(), "boom");
  EXPECT_TRUE(base::is(withExitCode(130, plain), plain));
  auto [wrappedTerm, cancelWrapped] = base::Context::WithCancel(base::Context::Background());
  cancelWrapped(base::wrap("shutting down", Terminated));
  EXPECT_EQ(ExitCode(wrappedTerm, {}), 143);
}

TEST(SignalCause, Mapping) {
  EXPECT_EQ(SignalCause(SIGINT), Interrupted);
  EXPECT_EQ(SignalCause(SIGTERM), Terminated);
  EXPECT_EQ(SignalCause(SIGHUP), Terminated);
  EXPECT_EQ(Interrupted.message(), "interrupted");
  EXPECT_EQ(Terminated.message(), "terminated");
}

TEST(RouteSignal, CancelsTheRootWithoutAWatcher) {
  clearWatcher();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  RouteSignal(SIGTERM, cancel);
  EXPECT_TRUE(ctx.done());
  EXPECT_EQ(ctx.cause(), Terminated);
  RouteSignal(SIGINT, cancel);  // only the first cause counts
  EXPECT_EQ(ctx.cause(), Terminated);
}

TEST(RouteSignal, GoesToTheWatcherAndDropsWhenFull) {
  auto q = std::make_shared<SignalQueue>(2);
  registerWatcher(q);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  RouteSignal(SIGINT, cancel);
  RouteSignal(SIGTERM, cancel);
  RouteSignal(SIGINT, cancel);  // dropped
  clearWatcher();
  EXPECT_FALSE(ctx.done());
  EXPECT_EQ(q->poll(), SIGINT);
  EXPECT_EQ(q->poll(), SIGTERM);
  EXPECT_EQ(q->poll(), std::nullopt);
  RouteSignal(SIGINT, cancel);
  EXPECT_EQ(ctx.cause(), Interrupted);
}

TEST(SignalQueue, TakeWaitsAndWakesOnCancel) {
  SignalQueue q(1);
  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    q.offer(SIGINT);
  });
  EXPECT_EQ(q.take(base::Context::Background()), SIGINT);
  sender.join();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_EQ(q.take(ctx), std::nullopt);
  canceller.join();
  auto [dl, cancelDl] = base::Context::WithTimeout(base::Context::Background(), 20ms);
  EXPECT_EQ(q.take(dl), std::nullopt);
  cancelDl();
}

// The whole entry in a child process: a command that waits for its context,
// ended by a real signal.
int entryUnderSignal(int sig, std::string* errText) {
  int errPipe[2];
  if (::pipe(errPipe) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(errPipe[0]);
    (void)base::BlockTerminationSignals();
    base::StringReader in("");
    base::FdWriter out(STDOUT_FILENO), err(errPipe[1]);
    int code = Run({"wait"}, {&in, &out, &err}, [sig](Command& root) {
      auto w = std::make_unique<Command>("wait", "waits for its context");
      w->Run = [sig](Command& self, const std::vector<std::string>&) -> base::Status {
        ::kill(::getpid(), sig);
        if (!self.Context().waitFor(5s)) return base::newError("not cancelled");
        return base::wrap("upload bundle", self.Context().err());
      };
      root.AddCommand(std::move(w));
    });
    _exit(code);
  }
  ::close(errPipe[1]);
  char buf[512];
  ssize_t n;
  while ((n = ::read(errPipe[0], buf, sizeof buf)) > 0) errText->append(buf, static_cast<size_t>(n));
  ::close(errPipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Entry, SigtermCancelsTheCommandAndExits143) {
  std::string err;
  EXPECT_EQ(entryUnderSignal(SIGTERM, &err), 143);
  EXPECT_EQ(err, "zv: upload bundle: cancelled\n");
}

TEST(Entry, InterruptCancelsTheCommandAndExits1) {
  std::string err;
  EXPECT_EQ(entryUnderSignal(SIGINT, &err), 1);
  EXPECT_EQ(err, "zv: upload bundle: cancelled\n");
}

}  // namespace
}  // namespace zv::cli
