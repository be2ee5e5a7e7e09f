// The child is started through an intermediate process that exits at once, so
// the program is re-parented to init and never becomes our zombie. Whether
// exec succeeded travels back over a close-on-exec pipe: end of file means it
// did, four bytes of errno mean it did not.
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/env.h"
#include "base/fs.h"
#include "base/pipe.h"
#include "base/text.h"

extern char** environ;

namespace base {
namespace {

std::string lookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const std::string path = Getenv("PATH");
  std::string_view rest = path;
  while (true) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    std::string full = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (::access(full.c_str(), X_OK) == 0) return full;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

}  // namespace

Status StartDetached(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& withoutEnv) {
  std::string path = lookPath(program);
  if (path.empty()) return errorf("exec: {}: executable file not found in $PATH", quote(program));
  std::vector<std::string> store;
  store.push_back(program);
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  // Built before fork: the child may only make async-signal-safe calls.
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool drop = false;
    for (const auto& name : withoutEnv)
      drop = drop || (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
                      entry[name.size()] == '=');
    if (!drop) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  Fd readEnd, writeEnd;
  if (int e = OpenPipe(readEnd, writeEnd)) return errorf("pipe: {}", std::strerror(e));
  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull.get() < 0) return errorf("open /dev/null: {}", std::strerror(errno));

  // A descriptor another thread is making close-on-exec must not leak; the
  // intermediate leaves by _exit, never touching its copy of the lock.
  std::unique_lock lock(ForkLock());
  pid_t mid = ::fork();
  if (mid < 0) return errorf("fork/exec {}: {}", path, std::strerror(errno));
  if (mid == 0) {
    // Intermediate: only async-signal-safe calls from here.
    pid_t pid = ::fork();
    if (pid != 0) _exit(pid < 0 ? 1 : 0);
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // zv ignores SIGPIPE; the program it starts gets the default back.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    ::dup2(devnull.get(), 0);
    ::dup2(devnull.get(), 1);
    ::dup2(devnull.get(), 2);
    ::execve(path.c_str(), argv.data(), envp.data());
    int e = errno;
    (void)!::write(writeEnd.get(), &e, sizeof e);
    _exit(127);
  }
  lock.unlock();
  writeEnd.reset();
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return errorf("fork/exec {}: could not start", path);
  int childErrno = 0;
  ssize_t n;
  do {
    n = ::read(readEnd.get(), &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof childErrno))
    return errorf("fork/exec {}: {}", path, std::strerror(childErrno));
  return {};
}

}  // namespace base
