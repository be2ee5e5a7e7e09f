// replaceExecutable, step by step:
//   1. create ".zv-update-<random>" in the executable's directory (an
//      exclusive create: never a left-over name or a symbolic link);
//   2. from here on every failure removes it;
//   3. write the bytes, set the permission bits, fsync, close;
//   4. remove a left-over "<path>.old", move <path> to "<path>.old";
//   5. rename the temporary file to <path>; on failure move "<path>.old" back;
//   6. fsync the directory, and only then remove "<path>.old", so a crash
//      leaves either the old or the new executable, each complete on disk.
#include "selfupdate/replace.h"

#include <limits.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/rand.h>

#include "base/files.h"
#include "base/executable.h"
#include "base/fs.h"
#include "base/http_errors.h"

namespace zv::selfupdate {
namespace {

bool permissionDenied(int errnum) { return errnum == EACCES || errnum == EPERM; }

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string randomSuffix() {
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

int errnoOf(int rc) { return rc == 0 ? 0 : errno; }

// The errno value behind a failure of base's file calls; 0 for none.
int errnoOf(const base::Error& err) {
  if (!err) return 0;
  const auto* pe = base::as<base::PathError>(err);
  return pe && pe->errnum() != 0 ? pe->errnum() : EIO;
}

}  // namespace

std::string ErrNotWritable::message() const {
  return fmt::format(
      "{} is not writable by this user, so zv cannot replace itself\ninstall the new version by hand "
      "instead:\n"
      "    curl -fsSL {}/install.sh | sh",
      Path, base::http::Redacted(Endpoint));
}

base::Result<ExecutableFile> currentExecutable() {
  auto found = base::ExecutablePath();
  if (!found.ok())
    return base::wrapf(found.error(), "finding the running zv binary: {}", found.error().message());
  std::string path = *found;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    path = real;
    ::free(real);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    base::Error cause = base::pathError("stat", path, errno);
    return base::wrapf(cause, "reading {}: {}", path, cause.message());
  }
  return ExecutableFile{path, static_cast<uint32_t>(st.st_mode)};
}

FileOps systemFileOps() {
  FileOps ops;
  ops.createNew = [](const std::string& path, int& fd) {
    auto created = base::CreateExclusive(path, 0600);
    if (!created.ok()) return errnoOf(created.error());
    fd = created->release();
    return 0;
  };
  ops.writeAll = [](int fd, std::string_view data) { return errnoOf(base::WriteAll(fd, data, "").error()); };
  ops.chmod = [](int fd, uint32_t mode) { return errnoOf(::fchmod(fd, static_cast<mode_t>(mode))); };
  ops.sync = [](int fd) { return errnoOf(::fsync(fd)); };
  ops.close = [](int fd) { return errnoOf(::close(fd)); };
  ops.rename = [](const std::string& from, const std::string& to) {
    return errnoOf(::rename(from.c_str(), to.c_str()));
  };
  ops.remove = [](const std::string& path) { return errnoOf(::unlink(path.c_str())); };
  ops.syncDir = [](const std::string& dir) { return errnoOf(base::SyncDir(dir).error()); };
  ops.suffix = randomSuffix;
  return ops;
}

base::Status replaceExecutable(const std::string& path, std::string_view bytes, uint32_t mode,
                               const std::string& endpoint) {
  return replaceExecutableWith(systemFileOps(), path, bytes, mode, endpoint);
}

base::Status replaceExecutableWith(const FileOps& ops, const std::string& path, std::string_view bytes,
                                   uint32_t mode, const std::string& endpoint) {
  const std::string dir = dirOf(path);
  const std::string old = path + ".old";

  // 1. A fresh temporary file beside the executable; a name already taken is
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
    tmp = dir + "/.zv-update-" + suffix;
    err = ops.createNew(tmp, fd);
  }
  if (err != 0) {
    base::Error cause = base::pathError("open", tmp, err);
    if (permissionDenied(err)) return base::makeError<ErrNotWritable>(path, endpoint, cause);
    return base::wrapf(cause, "staging the new binary next to {}: {}", path, cause.message());
  }

  // 2. Removed on every way out until it has become the executable.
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

  // 4. The old executable moves aside; it keeps running from there.
  ops.remove(old);
  if (int e = ops.rename(path, old)) {
    base::Error cause = base::pathError("rename", path + " " + old, e);
    if (permissionDenied(e)) return base::makeError<ErrNotWritable>(path, endpoint, cause);
    return base::wrapf(cause, "moving the current binary aside: {}", cause.message());
  }

  // 5. The new one takes its name, or the old one gets it back.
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
  guard.live = false;

  // 6. Only once the renames are on disk is the old executable let go; if the
  // directory cannot be flushed, "<path>.old" stays (the next update removes it).
  if (ops.syncDir(dir) == 0) ops.remove(old);
  return {};
}

}  // namespace zv::selfupdate
