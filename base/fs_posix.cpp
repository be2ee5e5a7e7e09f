// The POSIX side of base/fs.h: descriptors, the system's error texts and whole-file reads.
#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/context.h"
#include "base/errno_text.h"

namespace base {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

// strerror_r is POSIX's (0 once buf is filled) or GNU's (the text, maybe a
// static one instead of buf), depending on the C library and its feature macros.
[[maybe_unused]] const char* strerrorText(int rc, const char* buf) { return rc == 0 ? buf : ""; }
[[maybe_unused]] const char* strerrorText(const char* text, const char*) { return text; }

}  // namespace

std::string SystemErrnoText(int errnum) {
  char buf[256] = {};
  return strerrorText(strerror_r(errnum, buf, sizeof buf), buf);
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

Result<std::string> ReadRegularFile(const Context& ctx, const std::string& path, size_t limit) {
  if (ctx.done()) return ctx.err();
  // O_NONBLOCK keeps the open itself from waiting on a FIFO without a writer;
  // the descriptor is refused before any read unless it is a regular file.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return pathError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return pathError("read", path, errno);
  if (S_ISDIR(st.st_mode)) return pathError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return pathError("read", path, ErrNotRegularFile);
  auto tooLarge = [&] {
    return pathError("read", path, wrapped(fmt::format("larger than {} bytes", limit), ErrFileTooLarge));
  };
  if (static_cast<uint64_t>(st.st_size) > limit) return tooLarge();
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    if (ctx.done()) return ctx.err();
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("read", path, errno);
    }
    if (n == 0) return out;
    // The file may have grown since fstat.
    if (out.size() + static_cast<size_t>(n) > limit) return tooLarge();
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace base
