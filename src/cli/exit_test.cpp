// The entry under real signals: the root context's cause and the exit status.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/signals.h"
#include "cli/exit.h"
#include "cli/main.h"

namespace zv::cli {
namespace {

using namespace std::chrono_literals;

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
