// The Windows calls behind base/files.h: C runtime descriptors opened by wide
// path (never inherited by children), LockFileEx for the locks, MoveFileExW
// for the replacing rename.
//
// Where POSIX opens with O_NOFOLLOW (the exclusive create, the lock file, a
// read that must not follow a link) the file is opened with
// FILE_FLAG_OPEN_REPARSE_POINT, so the name itself is opened and never what
// a symbolic link or junction points at, and a name that is a reparse point
// is refused as O_NOFOLLOW refuses a link (ELOOP).
#include "base/files.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/wide_win32.h"

namespace base {
namespace {

// Windows keeps one permission of POSIX's: a file without the owner's write bit is read-only.
int permission(int mode) { return (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD; }

Result<Fd> openPath(const std::string& path, int flags, int mode) {
  const int fd = ::_wopen(Widen(path).c_str(), flags | _O_BINARY | _O_NOINHERIT, permission(mode));
  if (fd < 0) return pathError("open", path, errno);
  return Fd(fd);
}

// CreateFileW on the name itself (no link followed), as a C runtime descriptor.
Result<Fd> openNoFollow(const std::string& path, DWORD access, DWORD creation, int mode, int crtFlags) {
  const DWORD attrs = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  const HANDLE h =
      ::CreateFileW(Widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, creation, attrs | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return pathError("open", path, ErrnoFromWindows(::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) {
    const int e = ErrnoFromWindows(::GetLastError());
    ::CloseHandle(h);
    return pathError("open", path, e);
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    ::CloseHandle(h);
    return pathError("open", path, ELOOP);
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), crtFlags | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    ::CloseHandle(h);
    return pathError("open", path, EMFILE);
  }
  return Fd(fd);
}

Status errnoStatus(int rc, std::string_view op, std::string_view path) {
  if (rc == 0) return {};
  return pathError(op, path, errno);
}

Status lastErrorStatus(std::string_view op, std::string_view path) {
  return pathError(op, path, ErrnoFromWindows(::GetLastError()));
}

}  // namespace

Result<Fd> CreateExclusive(const std::string& path, int mode) {
  // CREATE_NEW on the name itself: an existing link, even a dangling one, is a name that exists.
  return openNoFollow(path, GENERIC_WRITE, CREATE_NEW, mode, _O_WRONLY);
}

Result<Fd> OpenWrite(const std::string& path, int mode) {
  return openPath(path, _O_WRONLY | _O_CREAT | _O_TRUNC, mode);
}

// nonBlocking has nothing to do: no FIFO is reached by path on Windows.
Result<Fd> OpenRead(const std::string& path, OpenReadOptions options) {
  if (!options.followSymlinks) return openNoFollow(path, GENERIC_READ, OPEN_EXISTING, 0600, _O_RDONLY);
  return openPath(path, _O_RDONLY, 0);
}

Result<Fd> OpenDirectory(const std::string& path) {
  // Only CreateFileW opens a directory, and only with backup semantics.
  HANDLE h =
      ::CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastErrorStatus("open", path).error();
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY);
  if (fd < 0) {
    ::CloseHandle(h);
    return pathError("open", path, EMFILE);
  }
  return Fd(fd);
}

Result<Fd> OpenLockFile(const std::string& path, int mode) {
  return openNoFollow(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, mode, _O_RDWR);
}

Status LockFile(int fd, Lock kind, bool wait, std::string_view path) {
  auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return pathError("lock", path, EBADF);
  DWORD flags = kind == Lock::Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0;
  if (!wait) flags |= LOCKFILE_FAIL_IMMEDIATELY;
  OVERLAPPED at{};  // from offset 0, over every byte the file may ever have
  if (!::LockFileEx(h, flags, 0, MAXDWORD, MAXDWORD, &at)) return lastErrorStatus("lock", path);
  return {};
}

Status WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    const unsigned chunk = data.size() > INT_MAX ? INT_MAX : static_cast<unsigned>(data.size());
    const int n = ::_write(fd, data.data(), chunk);
    if (n < 0) return pathError("write", path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status Sync(int fd, std::string_view path) { return errnoStatus(::_commit(fd), "fsync", path); }

Status Close(Fd& fd, std::string_view path) { return errnoStatus(::_close(fd.release()), "close", path); }

// A directory's entries cannot be flushed on Windows (NTFS journals them); the
// directory is still opened, so a missing one fails as it does elsewhere.
Status SyncDir(const std::string& dir) {
  ZV_ASSIGN_OR_RETURN(Fd fd, OpenDirectory(dir));
  return {};
}

Status Rename(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    return lastErrorStatus("rename", from + " " + to);
  return {};
}

Status RemoveFile(const std::string& path) {
  return errnoStatus(::_wunlink(Widen(path).c_str()), "remove", path);
}

Status HardLink(const std::string& from, const std::string& to) {
  if (!::CreateHardLinkW(Widen(to).c_str(), Widen(from).c_str(), nullptr))
    return lastErrorStatus("link", from + " " + to);
  return {};
}

Status TouchNow(const std::string& path) {
  // Attributes alone: no sharing rule stands against it, a reader's handle included.
  const HANDLE h = ::CreateFileW(
      Widen(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastErrorStatus("utimes", path);
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  const bool ok = ::SetFileTime(h, nullptr, &now, &now);
  const DWORD err = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) return pathError("utimes", path, ErrnoFromWindows(err));
  return {};
}

// A descriptor opened for reading cannot set times: the name is opened again.
Status TouchNow(int, const std::string& path) { return TouchNow(path); }

Result<uint64_t> FileSize(int fd, std::string_view path) {
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), &size))
    return pathError("fstat", path, ErrnoFromWindows(::GetLastError()));
  return static_cast<uint64_t>(size.QuadPart);
}

Result<size_t> ReadSome(int fd, char* buf, size_t len, std::string_view path) {
  const int n = ::_read(fd, buf, static_cast<unsigned>(std::min<size_t>(len, INT_MAX)));
  if (n < 0) return pathError("read", path, errno);
  return static_cast<size_t>(n);
}

Result<size_t> ReadAt(int fd, char* buf, size_t len, uint64_t offset, std::string_view path) {
  const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  size_t got = 0;
  while (got < len) {
    OVERLAPPED at{};
    const uint64_t pos = offset + got;
    at.Offset = static_cast<DWORD>(pos);
    at.OffsetHigh = static_cast<DWORD>(pos >> 32);
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(len - got, 1u << 30));
    if (!::ReadFile(h, buf + got, want, &n, &at)) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_HANDLE_EOF) break;
      return pathError("read", path, ErrnoFromWindows(e));
    }
    if (n == 0) break;
    got += n;
  }
  return got;
}

}  // namespace base
