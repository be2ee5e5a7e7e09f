#include "base/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace base {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string errnoText(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  std::string s = strerror_r(errnum, buf, sizeof buf);
  if (!s.empty() && std::isupper(static_cast<unsigned char>(s[0])) &&
      !(s.size() > 1 && std::isupper(static_cast<unsigned char>(s[1]))))
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string PathError::message() const { return op_ + " " + path_ + ": " + errnoText(errnum_); }

Error pathError(std::string_view op, std::string_view path, int errnum) {
  return makeError<PathError>(std::string(op), std::string(path), errnum);
}

int readAll(int fd, std::string& out) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> readFile(const std::string& path) {
  // O_NONBLOCK only for the open: a FIFO without a writer must not hang the
  // reader (it reads as empty); with a writer it is read to its end as usual.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return pathError("open", path, errno);
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) return pathError("read", path, errno);
  std::string out;
  if (int e = readAll(fd.get(), out)) return pathError("read", path, e);
  return out;
}

}  // namespace base
