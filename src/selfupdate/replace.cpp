// replaceExecutable, step by step:
//   1. hold the executable's directory (a shared flock); when no other update
//      holds it, remove the ".zv-update-*" files that killed runs left;
//   2. create ".zv-update-<random>" there (an exclusive create: never a
//      left-over name or a symbolic link); every failure from here removes it;
//   3. write the bytes, set the permission bits, fsync, close;
//   4. remove a left-over "<path>.old" and make "<path>.old" a hard link to
//      the current executable, the backup while the switch is under way;
//   5. rename the temporary file over <path>: one step, so the path names the
//      old or the new executable at every moment, and a kill at any point
//      leaves one of them (the running process keeps its inode);
//   6. fsync the directory, and only then remove "<path>.old", so a crash
//      leaves either the old or the new executable, each complete on disk.
// Where a running executable cannot be replaced (Windows), step 4 moves
// <path> to "<path>.old" instead and a failed step 5 moves it back.
#include "selfupdate/replace.h"

#include <cerrno>

#include <openssl/rand.h>

#include "base/file_info.h"
#include "base/files.h"
#include "base/fs.h"
#include "base/http_errors.h"

namespace zv::selfupdate {
namespace {

bool permissionDenied(int errnum) { return errnum == EACCES || errnum == EPERM; }

std::string dirOf(const std::string& path) {
  // Windows takes "/" as well as its own backslash.
  size_t slash = path.find_last_of(base::kPathSeparator == '/' ? "/" : "/\\");
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  // A drive's root keeps its separator (C:\ alone is that drive's working directory).
  if (base::kPathSeparator != '/' && slash == 2 && path[1] == ':') return path.substr(0, 3);
  return path.substr(0, slash);
}

// Steps 4 to 6 where a running executable cannot be replaced: the old one
// moves aside (it keeps running from there), the new one takes its name, or
// the old one gets it back. tmpLive is cleared once the temporary is installed.
base::Status moveAsideAndInstall(const FileOps& ops, bool& tmpLive, const std::string& dir,
                                 const std::string& path, const std::string& tmp, const std::string& old,
                                 const std::string& endpoint) {
  ops.remove(old);
  if (int e = ops.rename(path, old)) {
    base::Error cause = base::pathError("rename", path + " " + old, e);
    if (permissionDenied(e)) return base::makeError<ErrNotWritable>(path, endpoint, cause);
    return base::wrapf(cause, "moving the current binary aside: {}", cause.message());
  }
  if (int e = ops.rename(tmp, path)) {
    base::Error install = base::pathError("rename", tmp + " " + path, e);
    if (int r = ops.rename(old, path)) {
      base::Error restore = base::pathError("rename", old + " " + path, r);
      return base::wrapped(
          fmt::format("installing the new binary failed ({}) and the old one could not be restored "
                      "from {}: {}",
                      install.message(), old, restore.message()),
          base::join({install, restore}));
    }
    return base::wrapf(install, "installing the new binary: {}", install.message());
  }
  tmpLive = false;
  // A running executable cannot be deleted here either: "<path>.old" may stay
  // until the next update removes it.
  if (ops.syncDir(dir) == 0) ops.remove(old);
  return {};
}

}  // namespace

std::string randomTempSuffix() {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) return {};
  static const char* kHex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

std::string ErrNotWritable::message() const {
  return fmt::format(
      "{} is not writable by this user, so zv cannot replace itself\ninstall the new version by hand "
      "instead:\n"
      "    curl -fsSL {}/install.sh | sh",
      Path, base::http::Redacted(Endpoint));
}

base::Status replaceExecutable(const std::string& path, std::string_view bytes, uint32_t mode,
                               const std::string& endpoint) {
  return replaceExecutableWith(systemFileOps(), path, bytes, mode, endpoint);
}

base::Status replaceExecutableWith(const FileOps& ops, const std::string& path, std::string_view bytes,
                                   uint32_t mode, const std::string& endpoint) {
  const std::string dir = dirOf(path);
  const std::string old = path + ".old";

  // 1. The directory held for this run, and killed runs' leftovers swept.
  base::Fd dirHold;
  if (ops.sweep) ops.sweep(dir, dirHold);

  // 2. A fresh temporary file beside the executable; a name already taken is
  // never reused, another suffix is drawn.
  std::string tmp;
  int fd = -1;
  int err = EEXIST;
  for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
    std::string suffix = ops.suffix();
    if (suffix.empty()) {
      base::Error cause = base::newError("no random source for the temporary file's name");
      return base::wrapf(cause, "staging the new binary next to {}: {}", path, cause.message());
    }
    tmp = dir + "/" + std::string(kTempPrefix) + suffix;
    err = ops.createNew(tmp, fd);
  }
  if (err != 0) {
    base::Error cause = base::pathError("open", tmp, err);
    if (permissionDenied(err)) return base::makeError<ErrNotWritable>(path, endpoint, cause);
    return base::wrapf(cause, "staging the new binary next to {}: {}", path, cause.message());
  }

  // Removed on every way out until it has become the executable.
  struct TempGuard {
    const FileOps& ops;
    const std::string& tmp;
    int fd;
    bool live = true;
    ~TempGuard() {
      if (fd >= 0) ops.close(fd);
      if (live) ops.remove(tmp);
    }
  } guard{ops, tmp, fd};

  auto writing = [&](std::string_view op, int errnum) {
    base::Error cause = base::pathError(op, tmp, errnum);
    return base::wrapf(cause, "writing the new binary: {}", cause.message());
  };
  // 3. The bytes, the permission bits, then flushed to disk before any rename.
  if (int e = ops.writeAll(guard.fd, bytes)) return writing("write", e);
  if (int e = ops.chmod(guard.fd, mode & 0777)) {
    base::Error cause = base::pathError("chmod", tmp, e);
    return base::wrapf(cause, "making the new binary executable: {}", cause.message());
  }
  if (int e = ops.sync(guard.fd)) return writing("sync", e);
  int closing = guard.fd;
  guard.fd = -1;
  if (int e = ops.close(closing)) return writing("close", e);

  if (ops.moveAsideFirst) return moveAsideAndInstall(ops, guard.live, dir, path, tmp, old, endpoint);

  // 4. The backup: a second name for the current executable, which stays at path.
  ops.remove(old);
  if (int e = ops.link(path, old)) {
    base::Error cause = base::pathError("link", path + " " + old, e);
    if (permissionDenied(e)) return base::makeError<ErrNotWritable>(path, endpoint, cause);
    return base::wrapf(cause, "moving the current binary aside: {}", cause.message());
  }

  // 5. One rename: the path names the old executable until it names the new one.
  if (int e = ops.rename(tmp, path)) {
    ops.remove(old);
    base::Error install = base::pathError("rename", tmp + " " + path, e);
    if (permissionDenied(e)) return base::makeError<ErrNotWritable>(path, endpoint, install);
    return base::wrapf(install, "installing the new binary: {}", install.message());
  }
  guard.live = false;

  // 6. Only once the renames are on disk is the old executable let go; if the
  // directory cannot be flushed, "<path>.old" stays (the next update removes it).
  if (ops.syncDir(dir) == 0) ops.remove(old);
  return {};
}

}  // namespace zv::selfupdate
