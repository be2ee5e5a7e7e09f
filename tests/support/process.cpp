// Child processes for tests. One background thread per child moves bytes:
// pending stdin out, stdout/stderr (or the pty master) in, and reaps the child.
// It keeps reading briefly after the child exits, because a grandchild (a
// browser opener, say) may still hold the pipes; it never waits on them for long.
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zvtest {
namespace {

using Clock = std::chrono::steady_clock;

std::string findProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    std::string full = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  return program;
}

// argv/envp prepared before fork, since the child may only call async-signal-safe functions.
struct ExecImage {
  std::string path;
  std::vector<std::string> argStore, envStore;
  std::vector<char*> argv, envp;
  std::string cwd;

  ExecImage(const std::string& program, const RunOptions& o) : path(findProgram(program)), cwd(o.cwd) {
    argStore.push_back(program);
    for (const auto& a : o.args) argStore.push_back(a);
    std::map<std::string, std::string> env;
    if (!o.clearEnv) {
      for (char** e = environ; e && *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        env[kv.substr(0, eq)] = kv.substr(eq + 1);
      }
    }
    for (const auto& u : o.unsetEnv) env.erase(u);
    for (const auto& [k, v] : o.env) env[k] = v;
    for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
    for (auto& s : argStore) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : envStore) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
};

// In the child, after fork: default signal state, working directory, exec.
[[noreturn]] void execChild(const ExecImage& img, int errFd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT, SIGCHLD}) signal(s, SIG_DFL);
  if (!img.cwd.empty() && ::chdir(img.cwd.c_str()) != 0) {
    int e = errno;
    (void)!::write(errFd, &e, sizeof e);
    _exit(127);
  }
  ::execve(img.path.c_str(), img.argv.data(), img.envp.data());
  int e = errno;
  (void)!::write(errFd, &e, sizeof e);
  _exit(127);
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

// Shared engine of Child and PtyChild.
struct Child::Impl {
  pid_t pid = -1;
  int inFd = -1;               // stdin pipe (or pty master for writing)
  int outFd = -1, errFd = -1;  // stdout/stderr pipes, or the pty master as outFd
  int wakeR = -1, wakeW = -1;
  bool pty = false;
  RunOptions opts;
  Clock::time_point deadline;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::string out, err, pendingIn;  // guarded by mu
  bool closeInRequested = false;    // guarded by mu
  bool finished = false;            // guarded by mu
  RunResult result;                 // guarded by mu once finished
  std::thread thread;

  ~Impl() {
    if (thread.joinable()) {
      {
        std::lock_guard<std::mutex> l(mu);
        if (!finished && pid > 0) ::kill(pid, SIGKILL);
      }
      thread.join();
    }
    std::vector<int> closed;
    for (int fd : {inFd, outFd, errFd, wakeR, wakeW}) {
      if (fd < 0 || std::find(closed.begin(), closed.end(), fd) != closed.end()) continue;
      ::close(fd);
      closed.push_back(fd);
    }
  }

  void wake() {
    char c = 1;
    (void)!::write(wakeW, &c, 1);
  }

  void loop() {
    // A child that exits before taking all of its input makes the write fail
    // with EPIPE, which is handled below; SIGPIPE must not end the test.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    bool outOpen = outFd >= 0, errOpen = errFd >= 0;
    bool exited = false, killed = false;
    int wstatus = 0;
    Clock::time_point exitAt{};
    char buf[65536];
    for (;;) {
      if (!exited) {
        pid_t r = ::waitpid(pid, &wstatus, WNOHANG);
        if (r == pid) {
          exited = true;
          exitAt = Clock::now();
        }
      }
      if (exited && ((!outOpen && !errOpen) || Clock::now() - exitAt > 300ms)) break;
      if (!exited && Clock::now() >= deadline && !killed) {
        ::kill(pid, SIGKILL);
        killed = true;
      }
      // Stdin: write what is pending, close when asked.
      bool wantWrite = false;
      if (!pty && inFd >= 0) {
        std::lock_guard<std::mutex> l(mu);
        if (pendingIn.empty() && closeInRequested) {
          ::close(inFd);
          inFd = -1;
        } else {
          wantWrite = !pendingIn.empty();
        }
      } else if (pty) {
        std::lock_guard<std::mutex> l(mu);
        wantWrite = !pendingIn.empty();
      }
      std::vector<pollfd> fds;
      fds.push_back({wakeR, POLLIN, 0});
      if (outOpen) fds.push_back({outFd, POLLIN, 0});
      if (errOpen) fds.push_back({errFd, POLLIN, 0});
      int writeFd = pty ? outFd : inFd;
      if (wantWrite && writeFd >= 0) fds.push_back({writeFd, POLLOUT, 0});
      ::poll(fds.data(), fds.size(), exited ? 20 : 50);
      for (const auto& p : fds) {
        if (p.fd == wakeR && (p.revents & POLLIN)) {
          while (::read(wakeR, buf, sizeof buf) > 0) {
          }
          continue;
        }
        if ((p.events & POLLOUT) && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
          std::lock_guard<std::mutex> l(mu);
          ssize_t n = ::write(p.fd, pendingIn.data(), pendingIn.size());
          if (n > 0) {
            pendingIn.erase(0, static_cast<size_t>(n));
          } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            pendingIn.clear();  // the child closed its stdin
          }
          continue;
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
          ssize_t n = ::read(p.fd, buf, sizeof buf);
          if (n > 0) {
            std::lock_guard<std::mutex> l(mu);
            (p.fd == outFd ? out : err).append(buf, static_cast<size_t>(n));
            cv.notify_all();
          } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            (p.fd == outFd ? outOpen : errOpen) = false;
          }
        }
      }
    }
    if (!exited) ::waitpid(pid, &wstatus, 0);
    std::lock_guard<std::mutex> l(mu);
    result.timedOut = killed;
    if (WIFEXITED(wstatus)) {
      result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
      result.signaled = true;
      result.signal = WTERMSIG(wstatus);
      result.status = 128 + result.signal;
    }
    result.out = out;
    result.err = err;
    finished = true;
    cv.notify_all();
  }

  bool waitFor(const std::string& text, std::chrono::milliseconds limit, bool inErr) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, limit, [&] {
      return (inErr ? err : out).find(text) != std::string::npos || finished;
    }) && (inErr ? err : out).find(text) != std::string::npos;
  }

  RunResult waitDone() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return finished; });
    return result;
  }

  void startThread() {
    int w[2];
    if (::pipe2(w, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
    wakeR = w[0];
    wakeW = w[1];
    deadline = Clock::now() + opts.timeout;
    thread = std::thread([this] { loop(); });
  }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::~Child() = default;

std::unique_ptr<Child> Child::Start(const std::string& program, RunOptions opts) {
  auto impl = std::make_unique<Impl>();
  ExecImage img(program, opts);
  int in[2], out[2], err[2], ex[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC) || ::pipe2(ex, O_CLOEXEC))
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    execChild(img, ex[1]);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::close(ex[1]);
  int childErrno = 0;
  ssize_t n = ::read(ex[0], &childErrno, sizeof childErrno);
  ::close(ex[0]);
  impl->pid = pid;
  impl->inFd = in[1];
  impl->outFd = out[0];
  impl->errFd = err[0];
  setNonBlocking(impl->inFd);
  setNonBlocking(impl->outFd);
  setNonBlocking(impl->errFd);
  impl->pendingIn = opts.stdinData;
  impl->closeInRequested = !opts.keepStdinOpen;
  impl->opts = std::move(opts);
  if (n > 0) impl->result.startError = std::string("start ") + img.path + ": " + std::strerror(childErrno);
  impl->startThread();
  return std::unique_ptr<Child>(new Child(std::move(impl)));
}

int Child::pid() const { return impl_->pid; }
void Child::signal(int sig) {
  std::lock_guard<std::mutex> l(impl_->mu);
  if (!impl_->finished) ::kill(impl_->pid, sig);
}
void Child::send(const std::string& data) {
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->pendingIn += data;
  }
  impl_->wake();
}
void Child::closeStdin() {
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->closeInRequested = true;
  }
  impl_->wake();
}
bool Child::waitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  return impl_->waitFor(text, limit, false);
}
bool Child::waitForError(const std::string& text, std::chrono::milliseconds limit) {
  return impl_->waitFor(text, limit, true);
}
std::string Child::out() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->out;
}
std::string Child::err() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->err;
}
RunResult Child::wait() { return impl_->waitDone(); }

RunResult RunProgram(const std::string& program, RunOptions opts) {
  return Child::Start(program, std::move(opts))->wait();
}
RunResult RunProgram(const std::string& program, std::vector<std::string> args) {
  return RunProgram(program, RunOptions().withArgs(std::move(args)));
}

struct PtyChild::Impl : Child::Impl {};

PtyChild::PtyChild(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PtyChild::~PtyChild() = default;

std::unique_ptr<PtyChild> PtyChild::Start(const std::string& program, RunOptions opts, unsigned short rows,
                                          unsigned short cols) {
  auto impl = std::make_unique<Impl>();
  impl->pty = true;
  ExecImage img(program, opts);
  int ex[2];
  if (::pipe2(ex, O_CLOEXEC)) throw std::runtime_error("pipe");
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
  if (pid == 0) execChild(img, ex[1]);
  ::close(ex[1]);
  int childErrno = 0;
  ssize_t n = ::read(ex[0], &childErrno, sizeof childErrno);
  ::close(ex[0]);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  setNonBlocking(master);
  impl->pid = pid;
  impl->inFd = master;
  impl->outFd = master;
  impl->pendingIn = opts.stdinData;
  impl->opts = std::move(opts);
  if (n > 0) impl->result.startError = std::string("start ") + img.path + ": " + std::strerror(childErrno);
  impl->startThread();
  return std::unique_ptr<PtyChild>(new PtyChild(std::move(impl)));
}

int PtyChild::pid() const { return impl_->pid; }
void PtyChild::signal(int sig) {
  std::lock_guard<std::mutex> l(impl_->mu);
  if (!impl_->finished) ::kill(impl_->pid, sig);
}
void PtyChild::send(const std::string& data) {
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->pendingIn += data;
  }
  impl_->wake();
}
bool PtyChild::waitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  return impl_->waitFor(text, limit, false);
}
std::string PtyChild::output() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->out;
}
RunResult PtyChild::wait() { return impl_->waitDone(); }

// --- TempDir, ScopedEnv, ScopedCwd ---

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zvtest-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  // Resolve links (/tmp may be one) so paths compare equal to what programs see.
  path_ = std::filesystem::canonical(buf.data()).string();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable first so removal never fails on 0500 directories.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ec);
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::join(const std::string& rel) const { return rel.empty() ? path_ : path_ + "/" + rel; }

std::string TempDir::write(const std::string& rel, const std::string& content, int mode) const {
  std::string full = join(rel);
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  {
    std::ofstream f(full, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("write " + full);
    f << content;
    if (!f) throw std::runtime_error("write " + full);
  }
  ::chmod(full.c_str(), static_cast<mode_t>(mode));
  return full;
}

std::string TempDir::mkdir(const std::string& rel) const {
  std::string full = join(rel);
  std::filesystem::create_directories(full);
  return full;
}

std::optional<std::string> TempDir::read(const std::string& rel) const {
  std::string full = !rel.empty() && rel[0] == '/' ? rel : join(rel);
  std::ifstream f(full, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedCwd::ScopedCwd(const std::string& dir) {
  old_ = std::filesystem::current_path().string();
  std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  std::filesystem::current_path(old_, ec);
}

}  // namespace zvtest
