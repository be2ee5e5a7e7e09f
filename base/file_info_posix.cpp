// The POSIX calls behind base/file_info.h. A listing's d_type is in no
// standard, but Linux, macOS and the BSDs all have it: glibc declares the
// field always (_DIRENT_HAVE_D_TYPE), the others beside their own extensions,
// switched on here for it alone. Its values are the file-type bits of st_mode
// shifted down by 12 on all of them (IFTODT); without it every entry is left
// to Lstat.
#if defined(__APPLE__)
#define _DARWIN_C_SOURCE 1
#elif !defined(__linux__)
#undef _POSIX_C_SOURCE  // the BSDs hide d_type once it is set
#endif

#include "base/file_info.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace base {
namespace {

FileType typeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kDirectory;
  if (S_ISLNK(mode)) return FileType::kSymlink;
  if (S_ISCHR(mode)) return FileType::kCharDevice;
  if (S_ISBLK(mode)) return FileType::kBlockDevice;
  if (S_ISFIFO(mode)) return FileType::kFifo;
  if (S_ISSOCK(mode)) return FileType::kSocket;
  return FileType::kOther;
}

FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  info.type = typeOf(st.st_mode);
  info.mode = static_cast<uint32_t>(st.st_mode & 07777);
  info.size = static_cast<uint64_t>(st.st_size);
  info.device = static_cast<uint64_t>(st.st_rdev);
  info.modifiedSeconds = static_cast<int64_t>(st.st_mtime);
  info.owner = static_cast<unsigned>(st.st_uid);
  return info;
}

std::optional<FileType> listedType([[maybe_unused]] const dirent& e) {
#if defined(DT_DIR) || defined(_DIRENT_HAVE_D_TYPE)
  // 0 (DT_UNKNOWN): a file system that does not say.
  if (e.d_type == 0) return std::nullopt;
  const FileType t = typeOf(static_cast<mode_t>(e.d_type) << 12);
  if (t == FileType::kOther) return std::nullopt;
  return t;
#else
  return std::nullopt;
#endif
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return pathError("lstat", path, errno);
  return infoOf(st);
}

Result<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return pathError("stat", path, errno);
  return infoOf(st);
}

Result<std::string> ReadLink(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return pathError("readlink", path, errno);
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);  // perhaps cut: read again with more room
  }
}

Result<std::vector<DirEntry>> ReadDir(const std::string& dir, std::string_view readOp) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return pathError("open", dir, errno);
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return pathError(readOp, dir, errno);
      return out;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back({std::string(name), listedType(*e)});
  }
}

Status MakeDir(const std::string& path, int mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return pathError("mkdir", path, errno);
  return {};
}

Result<std::string> MakeTempDir(const std::string& dir, std::string_view prefix) {
  std::string tmpl = dir + "/" + std::string(prefix) + "XXXXXX";
  if (!::mkdtemp(tmpl.data())) return pathError("mkdtemp", tmpl, errno);
  return tmpl;
}

void RemoveTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (auto entries = ReadDir(path); entries.ok())
      for (const DirEntry& e : *entries) RemoveTree(path + "/" + e.name);
  }
  (void)::remove(path.c_str());
}

std::optional<std::string> RealPath(const std::string& path) {
  std::error_code ec;
  std::string real = std::filesystem::canonical(path, ec).string();
  if (ec) return std::nullopt;
  return real;
}

}  // namespace base
