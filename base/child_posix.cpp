// Starting a child on any POSIX system: posix_spawn, and its end seen through
// SIGCHLD.
//
// posix_spawn can do all the child needs before exec: a process group of its
// own, an empty signal mask, the default action for the signals zv ignores or
// routes, and its standard streams; and it reports a failed exec as its
// result, so no pipe is needed for that.
//
// Every child being waited for has a pipe of its own in a fixed table. The
// SIGCHLD handler writes a byte into each (it cannot tell whose child ended
// without reaping it), and the waiter asks waitpid(WNOHANG) whether it was
// its own. A slot is given up by clearing it, then waiting for handlers still
// running to finish, before its pipe is closed: a handler never writes into a
// descriptor number that has been reused meanwhile.
#include "base/child.h"
#include "base/exec_args.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "base/pipe.h"
#include "base/text.h"

namespace base {
namespace {

constexpr int kSlots = 256;            // children waited for at once
std::atomic<int> gEndPipes[kSlots];    // write ends; 0 (never a pipe's end here) when free
std::atomic<int> gHandlersRunning{0};  // handlers between their first and last write
struct sigaction gPreviousChild {};    // chained to, when it was a function
std::once_flag gHandlerOnce;
int gHandlerErr = 0;

extern "C" void onChildSignal(int signal, siginfo_t* info, void* context) {
  int saved = errno;
  gHandlersRunning.fetch_add(1);
  char one = 1;
  for (auto& slot : gEndPipes) {
    int fd = slot.load();
    // Full: the waiter has not looked since, and will.
    if (fd > 0) (void)!::write(fd, &one, 1);
  }
  gHandlersRunning.fetch_sub(1);
  if (gPreviousChild.sa_flags & SA_SIGINFO) {
    if (gPreviousChild.sa_sigaction) gPreviousChild.sa_sigaction(signal, info, context);
  } else if (gPreviousChild.sa_handler != SIG_DFL && gPreviousChild.sa_handler != SIG_IGN) {
    gPreviousChild.sa_handler(signal);
  }
  errno = saved;
}

int installHandler() {
  std::call_once(gHandlerOnce, [] {
    struct sigaction act {};
    act.sa_sigaction = onChildSignal;
    act.sa_flags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&act.sa_mask);
    if (::sigaction(SIGCHLD, &act, &gPreviousChild) != 0) gHandlerErr = errno;
  });
  return gHandlerErr;
}

class ChildSignalWatch final : public Child::EndWatch {
 public:
  ChildSignalWatch(Fd read, Fd write, int slot)
      : read_(std::move(read)), write_(std::move(write)), slot_(slot) {}
  ~ChildSignalWatch() override {
    gEndPipes[slot_].store(0);
    while (gHandlersRunning.load() != 0) std::this_thread::yield();
  }
  int fd() const override { return read_.get(); }
  void clear() override {
    char buf[64];
    while (::read(read_.get(), buf, sizeof buf) > 0) {
    }
  }

 private:
  Fd read_, write_;
  int slot_;
};

// Owns what posix_spawn is given, on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool haveActions = false, haveAttr = false;
  ~SpawnSetup() {
    if (haveActions) posix_spawn_file_actions_destroy(&actions);
    if (haveAttr) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Result<std::unique_ptr<Child>> Child::Start(const ChildCommand& cmd) {
  std::string path = LookPath(cmd.program);
  if (path.empty()) return errorf("exec: {}: executable file not found in $PATH", quote(cmd.program));

  const ExecArgs exec(cmd);

  auto fail = [&](std::string_view what, int errnum) {
    return errorf("fork/exec {}: {}: {}", path, what, errnoText(errnum));
  };
  if (int e = installHandler()) return fail("sigaction SIGCHLD", e);
  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull.get() < 0) return fail("open /dev/null", errno);
  Fd inR, inW, outR, outW, errR, errW;
  if (cmd.pipeStdin)
    if (int e = OpenPipe(inR, inW)) return fail("pipe", e);
  if (cmd.pipeStdout)
    if (int e = OpenPipe(outR, outW)) return fail("pipe", e);
  if (cmd.pipeStderr)
    if (int e = OpenPipe(errR, errW)) return fail("pipe", e);
  const int childIn = cmd.pipeStdin ? inR.get() : devnull.get();
  const int childOut = cmd.pipeStdout ? outW.get() : devnull.get();
  const int childErr = cmd.pipeStderr ? errW.get() : devnull.get();

  SpawnSetup s;
  if (int e = posix_spawn_file_actions_init(&s.actions)) return fail("posix_spawn_file_actions_init", e);
  s.haveActions = true;
  if (int e = posix_spawnattr_init(&s.attr)) return fail("posix_spawnattr_init", e);
  s.haveAttr = true;
  // dup2 clears close-on-exec on the copies 0, 1 and 2.
  for (auto [from, to] : {std::pair{childIn, 0}, {childOut, 1}, {childErr, 2}})
    if (int e = posix_spawn_file_actions_adddup2(&s.actions, from, to)) return fail("posix_spawn", e);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&defaults, sig);
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  int e = posix_spawnattr_setflags(&s.attr, flags);
  if (e == 0) e = posix_spawnattr_setpgroup(&s.attr, 0);
  if (e == 0) e = posix_spawnattr_setsigmask(&s.attr, &none);
  if (e == 0) e = posix_spawnattr_setsigdefault(&s.attr, &defaults);
  if (e != 0) return fail("posix_spawnattr", e);

  pid_t pid = -1;
  {
    // No pipe of another thread's may be caught open between pipe and fcntl.
    std::unique_lock lock(ForkLock());
    e = posix_spawn(&pid, path.c_str(), &s.actions, &s.attr, exec.argv.data(), exec.envp.data());
  }
  if (e != 0) return errorf("fork/exec {}: {}", path, errnoText(e));
  // Also from here, so a kill right after Start finds the group.
  ::setpgid(pid, pid);
  inR.reset();
  outW.reset();
  errW.reset();

  std::unique_ptr<Child> c(new Child());
  c->pid_ = pid;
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

Result<std::unique_ptr<Child::EndWatch>> Child::WatchEnd(int) {
  if (int e = installHandler()) return errorf("sigaction: {}", errnoText(e));
  Fd read, write;
  if (int e = OpenPipe(read, write)) return errorf("pipe: {}", errnoText(e));
  for (int fd : {read.get(), write.get()})
    if (int e = SetNonBlocking(fd)) return errorf("fcntl: {}", errnoText(e));
  for (int slot = 0; slot < kSlots; ++slot) {
    int free = 0;
    if (gEndPipes[slot].compare_exchange_strong(free, write.get())) {
      // A child that ended before the slot was taken is seen by the first waitpid.
      return std::unique_ptr<EndWatch>(new ChildSignalWatch(std::move(read), std::move(write), slot));
    }
  }
  return errorf("watch child: more than {} children at once", kSlots);
}

}  // namespace base
