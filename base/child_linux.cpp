// Starting a child on Linux: fork and exec, and its end seen through a pidfd,
// readable once the process has exited and only ever about that process (a
// recycled pid cannot be mistaken for it).
//
// Exec failures come back over a close-on-exec pipe (end of file: exec worked;
// four bytes: its errno).
#include "base/child.h"
#include "base/exec_args.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/pipe.h"
#include "base/text.h"

namespace base {
namespace {

class PidFd final : public Child::EndWatch {
 public:
  explicit PidFd(Fd fd) : fd_(std::move(fd)) {}
  int fd() const override { return fd_.get(); }
  void clear() override {}  // readable for good once the child has exited

 private:
  Fd fd_;
};

}  // namespace

Result<std::unique_ptr<Child>> Child::Start(const ChildCommand& cmd) {
  std::string path = LookPath(cmd.program);
  if (path.empty()) return errorf("exec: {}: executable file not found in $PATH", quote(cmd.program));

  const ExecArgs exec(cmd);

  auto fail = [&](std::string_view what, int errnum) {
    return errorf("fork/exec {}: {}: {}", path, what, errnoText(errnum));
  };
  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull.get() < 0) return fail("open /dev/null", errno);
  Fd inR, inW, outR, outW, errR, errW;
  if (cmd.pipeStdin)
    if (int e = OpenPipe(inR, inW)) return fail("pipe", e);
  if (cmd.pipeStdout)
    if (int e = OpenPipe(outR, outW)) return fail("pipe", e);
  if (cmd.pipeStderr)
    if (int e = OpenPipe(errR, errW)) return fail("pipe", e);
  Fd execR, execW;
  if (int e = OpenPipe(execR, execW)) return fail("pipe", e);
  const int childIn = cmd.pipeStdin ? inR.get() : devnull.get();
  const int childOut = cmd.pipeStdout ? outW.get() : devnull.get();
  const int childErr = cmd.pipeStderr ? errW.get() : devnull.get();

  pid_t pid = ::fork();
  if (pid < 0) return errorf("fork/exec {}: {}", path, errnoText(errno));
  if (pid == 0) {
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaction(sig, &dfl, nullptr);
    // dup2 clears close-on-exec on the copies 0, 1 and 2.
    if (::dup2(childIn, 0) < 0 || ::dup2(childOut, 1) < 0 || ::dup2(childErr, 2) < 0) {
      int e = errno;
      (void)!::write(execW.get(), &e, sizeof e);
      _exit(127);
    }
    ::execve(path.c_str(), exec.argv.data(), exec.envp.data());
    int e = errno;
    (void)!::write(execW.get(), &e, sizeof e);
    _exit(127);
  }
  // Also from here, so a kill right after Start finds the group.
  ::setpgid(pid, pid);
  execW.reset();
  inR.reset();
  outW.reset();
  errW.reset();

  std::unique_ptr<Child> c(new Child());
  c->pid_ = pid;
  int childErrno = 0;
  ssize_t n;
  do {
    n = ::read(execR.get(), &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof childErrno)) {
    // The child has exited; reap it before reporting.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    c->reaped_ = true;
    return errorf("fork/exec {}: {}", path, errnoText(childErrno));
  }
  auto ended = WatchEnd(pid);
  if (!ended.ok()) {
    c.reset();  // kills and reaps
    return ended.error();
  }
  c->ended_ = std::move(ended).value();
  c->in_ = std::move(inW);
  c->out_ = std::move(outR);
  c->err_ = std::move(errR);
  return c;
}

Result<std::unique_ptr<Child::EndWatch>> Child::WatchEnd(int pid) {
  Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (fd.get() < 0) return errorf("pidfd_open: {}", errnoText(errno));
  ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<EndWatch>(new PidFd(std::move(fd)));
}

}  // namespace base
