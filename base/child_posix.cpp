// Children that are waited for.
//
// Exec failures come back over a close-on-exec pipe (end of file: exec worked;
// four bytes: its errno). The child leads a process group of its own so that a
// kill also reaches what a wrapper script started, which would otherwise keep
// our pipes open. The end of the child is watched through a descriptor
// (WatchEnd) that a poll can wait on next to the context's doorbell: no
// polling loop, and a cancel kills at once.
#include "base/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/env.h"
#include "base/pipe.h"
#include "base/signals.h"
#include "base/text.h"
#include "base/wait.h"

extern char** environ;

namespace base {

std::string LookPath(const std::string& program) {
  auto runnable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return runnable(program) ? program : std::string();
  std::string path = Getenv("PATH");
  std::string_view rest = path;
  while (true) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    std::string full = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (runnable(full)) return full;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

std::vector<std::string> Environ(const std::vector<std::string>& without) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool drop = false;
    for (const std::string& name : without)
      drop = drop || (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=');
    if (!drop) env.emplace_back(entry);
  }
  return env;
}

std::string ExitError::message() const {
  if (signal_ != 0) {
    return fmt::format("signal: {}", signal_ == SIGKILL ? "killed" : SignalName(signal_));
  }
  return fmt::format("exit status {}", code_);
}

Result<std::unique_ptr<Child>> Child::Start(const ChildCommand& cmd) {
  std::string path = LookPath(cmd.program);
  if (path.empty()) return errorf("exec: {}: executable file not found in $PATH", quote(cmd.program));

  // Built before fork: the child may only make async-signal-safe calls.
  std::vector<std::string> store;
  store.push_back(cmd.program);
  store.insert(store.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = cmd.env;
  std::vector<char*> envp;
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);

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
    ::execve(path.c_str(), argv.data(), envp.data());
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

void Child::setNonBlocking() {
  // Best effort: a descriptor left blocking still works, only less promptly.
  for (int fd : {in_.get(), out_.get(), err_.get()})
    if (fd >= 0) (void)SetNonBlocking(fd);
}

void Child::kill() {
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
}

Child::~Child() {
  in_.reset();
  out_.reset();
  err_.reset();
  if (pid_ > 0 && !reaped_) {
    kill();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
}

Error Child::wait(const Context& ctx) {
  if (reaped_) return newError("wait: child already waited for");
  Error waitErr = WaitReadable(ctx, ended_.get());
  if (waitErr) kill();
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  // Whatever the leader left running in its group goes with it.
  ::kill(-pid_, SIGKILL);
  if (r < 0) return errorf("wait: {}", errnoText(errno));
  if (waitErr) return waitErr;
  if (WIFEXITED(status))
    return WEXITSTATUS(status) == 0 ? Error() : makeError<ExitError>(WEXITSTATUS(status), 0);
  if (WIFSIGNALED(status)) return makeError<ExitError>(-1, WTERMSIG(status));
  return makeError<ExitError>(-1, 0);
}

Error RunChild(const Context& ctx, ChildCommand cmd, std::string_view input, RunOutput& output,
               size_t limit) {
  cmd.pipeStdin = true;
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<Child> child, Child::Start(cmd));
  child->setNonBlocking();
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<FdWaiter> waiter, FdWaiter::Make(ctx));
  size_t written = 0;
  if (input.empty()) child->closeStdin();
  char buf[16384];
  auto drain = [&](int fd, std::string& into) -> int {  // 1 more, 0 at end, -1 on error
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      size_t keep = std::min(static_cast<size_t>(n), limit - std::min(limit, into.size()));
      into.append(buf, keep);
      return 1;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 1;
    return n == 0 ? 0 : -1;
  };
  while (child->stdinFd() >= 0 || child->stdoutFd() >= 0 || child->stderrFd() >= 0) {
    if (ctx.done()) break;
    WaitItem items[3];
    int n = 0;
    int iIn = -1, iOut = -1, iErr = -1;
    if (child->stdinFd() >= 0) {
      iIn = n;
      items[n++] = {child->stdinFd(), true};
    }
    if (child->stdoutFd() >= 0) {
      iOut = n;
      items[n++] = {child->stdoutFd()};
    }
    if (child->stderrFd() >= 0) {
      iErr = n;
      items[n++] = {child->stderrFd()};
    }
    if (Error err = waiter->wait({items, static_cast<size_t>(n)})) {
      if (ctx.done()) break;  // the wait below kills the child and returns ctx.err()
      child->kill();
      return err;
    }
    if (iIn >= 0 && items[iIn].ready) {
      ssize_t w = ::write(child->stdinFd(), input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) child->closeStdin();
    }
    if (iOut >= 0 && items[iOut].ready && drain(child->stdoutFd(), output.out) <= 0) child->closeStdout();
    if (iErr >= 0 && items[iErr].ready && drain(child->stderrFd(), output.err) <= 0) child->closeStderr();
  }
  child->closeStdin();
  child->closeStdout();
  child->closeStderr();
  return child->wait(ctx);
}

}  // namespace base
