#include "base/io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base {

FdWriter::FdWriter(int fd) : fd_(fd), tty_(::isatty(fd) == 1) {}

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

FdReader::FdReader(int fd) : fd_(fd), tty_(::isatty(fd) == 1) {}

Result<size_t> FdReader::read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return errorf("read: {}", std::strerror(errno));
  }
}

Status StringWriter::write(std::string_view data) {
  std::lock_guard lk(mu_);
  buf_.append(data);
  return {};
}

std::string StringWriter::str() const {
  std::lock_guard lk(mu_);
  return buf_;
}

void StringWriter::clear() {
  std::lock_guard lk(mu_);
  buf_.clear();
}

Result<size_t> StringReader::read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

}  // namespace base
