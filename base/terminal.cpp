#include "base/terminal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base {

const Error ErrEndOfInput = newError("EOF");

bool IsTerminal(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

bool IsTerminalReader(const Reader& r) { return r.fd() >= 0 && IsTerminal(r.fd()); }

namespace {

// Puts the saved settings back when it goes out of scope.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd, &saved_) != 0) return;
    termios t = saved_;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(fd, TCSAFLUSH, &t) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// One eventfd, closed by its owner.
class EventFd {
 public:
  EventFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~EventFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;
  int fd() const { return fd_; }
  void signal() const {
    uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

}  // namespace

Result<std::string> ReadLineNoEcho(const Context& ctx, int fd) {
  EventFd wake;
  if (wake.fd() < 0) return errorf("eventfd: {}", std::strerror(errno));
  Registration reg = ctx.onDone([&wake] { wake.signal(); });
  EchoOff echo(fd);
  std::string line;
  for (;;) {
    if (ctx.done()) return ctx.err();
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    int timeout = -1;
    if (auto left = ctx.remaining())
      timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*left).count()) + 1;
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorf("poll: {}", std::strerror(errno));
    }
    if (n == 0 || (fds[1].revents & POLLIN)) continue;  // the context check above decides
    char c;
    ssize_t got = ::read(fd, &c, 1);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == EIO && line.empty()) return ErrEndOfInput;
      return errorf("read: {}", std::strerror(errno));
    }
    if (got == 0) {
      if (line.empty()) return ErrEndOfInput;
      break;
    }
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace base
