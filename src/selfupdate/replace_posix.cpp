// The POSIX calls of replaceExecutable: the temporary file's mode set on its
// descriptor, the backup as a hard link, leftovers removed through the
// directory's descriptor (never through a name that a link could redirect).
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/executable.h"
#include "base/files.h"
#include "base/fs.h"
#include "selfupdate/replace.h"

namespace zv::selfupdate {
namespace {

int errnoOf(int rc) { return rc == 0 ? 0 : errno; }

// The errno value behind a failure of base's file calls; 0 for none.
int errnoOf(const base::Error& err) {
  if (!err) return 0;
  const auto* pe = base::as<base::PathError>(err);
  return pe && pe->errnum() != 0 ? pe->errnum() : EIO;
}

}  // namespace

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
  ops.link = [](const std::string& existing, const std::string& name) {
    return errnoOf(base::HardLink(existing, name).error());
  };
  ops.remove = [](const std::string& path) { return errnoOf(::unlink(path.c_str())); };
  ops.syncDir = [](const std::string& dir) { return errnoOf(base::SyncDir(dir).error()); };
  ops.suffix = randomTempSuffix;
  ops.sweep = [](const std::string& dir, base::Fd& hold) {
    // Every update holds the directory shared for its whole run; only one
    // that finds it free (an exclusive lock granted) may sweep, so another
    // run's temporary file is never taken for a leftover. A directory that
    // cannot be opened or locked is simply not swept.
    auto opened = base::OpenDirectory(dir);
    if (!opened.ok()) return;
    hold = std::move(*opened);
    if (base::LockFile(hold.get(), base::Lock::Exclusive, false, dir).ok()) removeLeftovers(dir);
    // Downgraded (or taken) shared; nothing of this run exists yet to be swept meanwhile.
    (void)base::LockFile(hold.get(), base::Lock::Shared, false, dir);
  };
  ops.moveAsideFirst = !canReplaceRunningExecutable();
  return ops;
}

bool canReplaceRunningExecutable() { return true; }

void removeLeftovers(const std::string& dir) {
  auto opened = base::OpenDirectory(dir);
  if (!opened.ok()) return;
  const int fd = opened->release();
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  const uid_t me = ::geteuid();
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() > kTempPrefix.size() && name.starts_with(kTempPrefix)) names.emplace_back(name);
  }
  for (const std::string& name : names) {
    struct stat st {};
    // Not followed: a symbolic link, a directory or another user's file stays.
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
    (void)::unlinkat(fd, name.c_str(), 0);
  }
  ::closedir(d);
}

}  // namespace zv::selfupdate
