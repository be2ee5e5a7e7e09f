// The POSIX calls behind base/files.h.
#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace base {
namespace {

Result<Fd> openPath(const std::string& path, int flags, int mode) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return pathError("open", path, errno);
  }
}

Status errnoStatus(int rc, std::string_view op, std::string_view path) {
  if (rc == 0) return {};
  return pathError(op, path, errno);
}

}  // namespace

Result<Fd> CreateExclusive(const std::string& path, int mode) {
  return openPath(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
}

Result<Fd> OpenWrite(const std::string& path, int mode) {
  return openPath(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

Result<Fd> OpenRead(const std::string& path, OpenReadOptions options) {
  int flags = O_RDONLY;
  if (!options.followSymlinks) flags |= O_NOFOLLOW;
  if (options.nonBlocking) flags |= O_NONBLOCK;
  return openPath(path, flags, 0);
}

Result<Fd> OpenDirectory(const std::string& path) { return openPath(path, O_RDONLY | O_DIRECTORY, 0); }

Result<Fd> OpenLockFile(const std::string& path, int mode) {
  return openPath(path, O_RDWR | O_CREAT | O_NOFOLLOW, mode);
}

Status LockFile(int fd, Lock kind, bool wait, std::string_view path) {
  int op = (kind == Lock::Exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
  int rc = 0;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return errnoStatus(rc, "lock", path);
}

Status WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status Sync(int fd, std::string_view path) { return errnoStatus(::fsync(fd), "fsync", path); }

Status Close(Fd& fd, std::string_view path) { return errnoStatus(::close(fd.release()), "close", path); }

Status SyncDir(const std::string& dir) {
  ZV_ASSIGN_OR_RETURN(Fd fd, openPath(dir, O_RDONLY | O_DIRECTORY, 0));
  return Sync(fd.get(), dir);
}

Status Rename(const std::string& from, const std::string& to) {
  return errnoStatus(::rename(from.c_str(), to.c_str()), "rename", from + " " + to);
}

Status RemoveFile(const std::string& path) { return errnoStatus(::unlink(path.c_str()), "remove", path); }

Status HardLink(const std::string& from, const std::string& to) {
  return errnoStatus(::link(from.c_str(), to.c_str()), "link", from + " " + to);
}

Status TouchNow(const std::string& path) {
  return errnoStatus(::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW), "utimes", path);
}

Status TouchNow(int fd, const std::string& path) {
  return errnoStatus(::futimens(fd, nullptr), "utimes", path);
}

Result<uint64_t> FileSize(int fd, std::string_view path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return pathError("fstat", path, errno);
  return static_cast<uint64_t>(st.st_size);
}

Result<size_t> ReadSome(int fd, char* buf, size_t len, std::string_view path) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return pathError("read", path, errno);
  }
}

Result<size_t> ReadAt(int fd, char* buf, size_t len, uint64_t offset, std::string_view path) {
  size_t got = 0;
  while (got < len) {
    const ssize_t n = ::pread(fd, buf + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("read", path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

}  // namespace base
