// The Windows side of base/fs.h: C runtime descriptors, opened by wide path.
#include "base/fs.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "base/context.h"
#include "base/errno_text.h"
#include "base/wide_win32.h"

namespace base {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::_close(fd_);
  fd_ = fd;
}

std::string SystemErrnoText(int errnum) {
  // The POSIX numbers MinGW adds, which the C runtime has no text for.
  if (errnum == ELOOP) return "too many levels of symbolic links";
  if (errnum == EWOULDBLOCK) return "resource temporarily unavailable";
  char buf[256] = {};
  return ::strerror_s(buf, sizeof buf, errnum) == 0 ? buf : "";
}

int readAll(int fd, std::string& out) {
  char buf[64 * 1024];
  for (;;) {
    const int n = ::_read(fd, buf, sizeof buf);
    if (n < 0) return errno;
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
  }
}

namespace {

// No FIFOs or devices are reached by path here, so an open never waits.
int openRead(const std::string& path) {
  return ::_wopen(Widen(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  Fd fd(openRead(path));
  if (fd.get() < 0) return pathError("open", path, errno);
  std::string out;
  if (int e = readAll(fd.get(), out)) return pathError("read", path, e);
  return out;
}

Result<std::string> ReadRegularFile(const Context& ctx, const std::string& path, size_t limit) {
  if (ctx.done()) return ctx.err();
  const std::wstring wide = Widen(path);
  // The C runtime cannot open a directory: tell it apart before it answers EACCES.
  const DWORD attrs = ::GetFileAttributesW(wide.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
    return pathError("read", path, EISDIR);
  Fd fd(openRead(path));
  if (fd.get() < 0) return pathError("open", path, errno);
  struct _stat64 st {};
  if (::_fstat64(fd.get(), &st) != 0) return pathError("read", path, errno);
  if (!(st.st_mode & _S_IFREG)) return pathError("read", path, ErrNotRegularFile);
  auto tooLarge = [&] {
    return pathError("read", path, wrapped(fmt::format("larger than {} bytes", limit), ErrFileTooLarge));
  };
  if (static_cast<uint64_t>(st.st_size) > limit) return tooLarge();
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    if (ctx.done()) return ctx.err();
    const int n = ::_read(fd.get(), buf, sizeof buf);
    if (n < 0) return pathError("read", path, errno);
    if (n == 0) return out;
    // The file may have grown since the stat.
    if (out.size() + static_cast<size_t>(n) > limit) return tooLarge();
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace base
