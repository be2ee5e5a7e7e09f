// Children that are waited for: what every POSIX system shares. How a child
// is started and how its end is seen live in child_linux.cpp and
// child_posix.cpp.
//
// The child leads a process group of its own so that a kill also reaches what
// a wrapper script started, which would otherwise keep our pipes open. The
// end of the child is watched through a descriptor (WatchEnd) that a poll can
// wait on next to the context's doorbell: no polling loop, and a cancel kills
// at once.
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
  Error waitErr;
  int status = 0;
  pid_t r;
  for (;;) {
    // The context first: once it has ended, so has the child, whatever it did.
    if (!waitErr && ctx.done()) waitErr = ctx.err();
    if (waitErr) {
      kill();
      while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
      }
      break;
    }
    while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r != 0) break;
    waitErr = WaitReadable(ctx, ended_->fd());
    if (!waitErr) ended_->clear();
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

Error RunChild(const Context& ctx, ChildCommand cmd, std::string_view input, RunOutput& output, size_t limit,
               PastLimit past) {
  cmd.pipeStdin = true;
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<Child> child, Child::Start(cmd));
  child->setNonBlocking();
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<FdWaiter> waiter, FdWaiter::Make(ctx));
  size_t written = 0;
  if (input.empty()) child->closeStdin();
  char buf[16384];
  bool over = false;
  auto drain = [&](int fd, std::string& into) -> int {  // 1 more, 0 at end, -1 on error
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      size_t keep = std::min(static_cast<size_t>(n), limit - std::min(limit, into.size()));
      into.append(buf, keep);
      // A child that never stops printing would otherwise keep this loop busy for ever.
      if (keep < static_cast<size_t>(n) && past == PastLimit::kKill) over = true;
      return 1;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 1;
    return n == 0 ? 0 : -1;
  };
  while (child->stdinFd() >= 0 || child->stdoutFd() >= 0 || child->stderrFd() >= 0) {
    if (ctx.done() || over) break;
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
  if (over && !ctx.done()) {
    child->kill();
    (void)child->wait(ctx);
    return ErrOutputLimit;
  }
  return child->wait(ctx);
}

}  // namespace base
