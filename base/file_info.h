// What the file system says of a name, without following a final symbolic
// link, and the directory calls built on it (listing, creating, removing a
// tree), the same on every system. Failures are PathErrors: "<op> <path>: <reason>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/result.h"

namespace base {

// The separator the system writes between a path's names ("/" is taken on Windows too).
#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

enum class FileType { kRegular, kDirectory, kSymlink, kCharDevice, kBlockDevice, kFifo, kSocket, kOther };

struct FileInfo {
  FileType type = FileType::kOther;
  // Permission bits with set-user-ID, set-group-ID and sticky (07777). Windows
  // has none: PermissionsFromAttributes gives them.
  uint32_t mode = 0;
  uint64_t size = 0;            // a regular file's bytes (a link's: its target's length)
  uint64_t device = 0;          // a device file's number, as st_rdev holds it
  int64_t modifiedSeconds = 0;  // Unix time of the last change to the content
  unsigned owner = 0;           // the owner's user ID; 0 where the system has none (Windows)
};

// The permission bits of an entry on a system without any (Windows): 0666, or
// 0444 when it is read-only, with 0111 added for a directory.
uint32_t PermissionsFromAttributes(bool directory, bool readOnly);

// The entry at path itself, a final symbolic link not followed: "lstat <path>: <reason>".
[[nodiscard]] Result<FileInfo> Lstat(const std::string& path);
// The entry path leads to, links followed: "stat <path>: <reason>".
[[nodiscard]] Result<FileInfo> Stat(const std::string& path);
// A symbolic link's target exactly as stored: "readlink <path>: <reason>".
[[nodiscard]] Result<std::string> ReadLink(const std::string& path);

struct DirEntry {
  std::string name;
  std::optional<FileType> type;  // when the listing tells it; else ask Lstat
};
// The entries of dir but "." and "..", in the system's order. Failures: "open
// <dir>: <reason>", and "<readOp> <dir>: <reason>" for one while listing.
[[nodiscard]] Result<std::vector<DirEntry>> ReadDir(const std::string& dir,
                                                    std::string_view readOp = "readdir");

// Creates the directory path with mode less the umask (Windows has no mode):
// "mkdir <path>: <reason>"; an existing name fails with EEXIST.
[[nodiscard]] Status MakeDir(const std::string& path, int mode);
// Creates a new directory dir/<prefix><6 random characters>, owner-only, and
// returns its path: "mkdtemp <dir>/<prefix>XXXXXX: <reason>".
[[nodiscard]] Result<std::string> MakeTempDir(const std::string& dir, std::string_view prefix);
// Removes path and, for a directory, everything below it, depth first and
// without following any link; what cannot be removed stays, silently.
void RemoveTree(const std::string& path);

// The canonical absolute form of path (links resolved), or nullopt when it
// cannot be had.
std::optional<std::string> RealPath(const std::string& path);

}  // namespace base
