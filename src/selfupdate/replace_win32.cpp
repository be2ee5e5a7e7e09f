// The Windows calls of replaceExecutable. A running .exe may be renamed but
// not overwritten or deleted, so the old one is moved aside first (MoveFileExW,
// through base::Rename) and the new one takes its name; the ".old" file it
// leaves while it runs goes at the next update.
#include <cerrno>

#include "base/executable.h"
#include "base/file_info.h"
#include "base/files.h"
#include "base/fs.h"
#include "selfupdate/replace.h"

namespace zv::selfupdate {
namespace {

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
  if (std::optional<std::string> real = base::RealPath(path)) path = std::move(*real);
  auto st = base::Stat(path);
  if (!st.ok()) return base::wrapf(st.error(), "reading {}: {}", path, st.error().message());
  return ExecutableFile{path, st->mode};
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
  // No permission bits to copy: a file runs by its .exe name, and one the
  // user just created is theirs to write.
  ops.chmod = [](int, uint32_t) { return 0; };
  ops.sync = [](int fd) { return errnoOf(base::Sync(fd, "").error()); };
  ops.close = [](int fd) {
    base::Fd owned(fd);
    return errnoOf(base::Close(owned, "").error());
  };
  ops.rename = [](const std::string& from, const std::string& to) {
    return errnoOf(base::Rename(from, to).error());
  };
  ops.link = [](const std::string& existing, const std::string& name) {
    return errnoOf(base::HardLink(existing, name).error());
  };
  ops.remove = [](const std::string& path) { return errnoOf(base::RemoveFile(path).error()); };
  ops.syncDir = [](const std::string& dir) { return errnoOf(base::SyncDir(dir).error()); };
  ops.suffix = randomTempSuffix;
  // Directories take no locks here. Another update's temporary file is
  // safe all the same while it is open (the C runtime shares no delete
  // access), and once it is closed that run renames it at once.
  ops.sweep = [](const std::string& dir, base::Fd&) { removeLeftovers(dir); };
  ops.moveAsideFirst = !canReplaceRunningExecutable();
  return ops;
}

bool canReplaceRunningExecutable() { return false; }

void removeLeftovers(const std::string& dir) {
  auto entries = base::ReadDir(dir);
  if (!entries.ok()) return;
  for (const base::DirEntry& e : *entries) {
    if (e.name.size() <= kTempPrefix.size() || !e.name.starts_with(kTempPrefix)) continue;
    const std::string path = dir + "\\" + e.name;
    // Not followed: a symbolic link or a directory stays. Windows has no
    // owner to compare: the directory is one this user may write.
    auto st = base::Lstat(path);
    if (!st.ok() || st->type != base::FileType::kRegular) continue;
    (void)base::RemoveFile(path);
  }
}

}  // namespace zv::selfupdate
