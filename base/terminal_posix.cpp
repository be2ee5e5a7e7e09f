// Terminals through termios: isatty, and echo switched off for one line.
#include "base/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/wait.h"

namespace base {

bool IsTerminal(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

bool ConsoleTakesEscapes(int fd) { return IsTerminal(fd); }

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

}  // namespace

Result<std::string> ReadLineNoEcho(const Context& ctx, int fd, const std::function<Status()>& prompt) {
  EchoOff echo(fd);
  if (prompt) ZV_TRY(prompt());
  std::string line;
  for (;;) {
    ZV_TRY(WaitReadable(ctx, fd));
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
