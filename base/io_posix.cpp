#include "base/io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/terminal.h"

namespace base {

FdWriter::FdWriter(int fd) : fd_(fd), tty_(IsTerminal(fd)) {}

Status FdWriter::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorf("write: {}", std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

FdReader::FdReader(int fd) : fd_(fd), tty_(IsTerminal(fd)) {}

Result<size_t> FdReader::read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return errorf("read: {}", std::strerror(errno));
  }
}

}  // namespace base
