// Putting a new executable in place of the running one. The new file is
// written and flushed next to the old one and renamed over the path in one
// step, so the path names a complete executable at every moment, even when the
// run is killed. Where a running executable cannot be replaced (Windows) the
// old one is moved aside to "<path>.old" first and moved back on failure.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "base/result.h"

namespace zv::selfupdate {

// The install location may not be written by this user. The message tells
// how to install by hand from the same endpoint; unwraps to the cause.
class ErrNotWritable final : public base::ErrorNode {
 public:
  ErrNotWritable(std::string path, std::string endpoint, base::Error cause)
      : Path(std::move(path)), Endpoint(std::move(endpoint)), Cause(std::move(cause)) {}
  std::string message() const override;
  std::vector<base::Error> unwrap() const override { return {Cause}; }

  std::string Path;      // the executable's path
  std::string Endpoint;  // the platform endpoint as configured
  base::Error Cause;
};

// The running executable: its path with symbolic links resolved, and its mode.
struct ExecutableFile {
  std::string Path;
  uint32_t Mode = 0;  // st_mode
};

// Finds the running executable (failure: "finding the running zv binary: ...")
// and reads its metadata (failure: "reading <path>: ...").
[[nodiscard]] base::Result<ExecutableFile> currentExecutable();

// Installs bytes at path with the permission bits of mode (its lowest nine),
// in the order the header describes; ErrNotWritable when the directory or the
// old file may not be changed by this user.
[[nodiscard]] base::Status replaceExecutable(const std::string& path, std::string_view bytes, uint32_t mode,
                                             const std::string& endpoint);

// The file-system calls replaceExecutable makes, each returning 0 or an errno
// value; tests swap single calls to fail or to record the order.
struct FileOps {
  // Creates path as a new file for writing (never through an existing name
  // or a symbolic link); fd receives the descriptor.
  std::function<int(const std::string& path, int& fd)> createNew;
  std::function<int(int fd, std::string_view data)> writeAll;
  std::function<int(int fd, uint32_t mode)> chmod;  // permission bits
  std::function<int(int fd)> sync;
  std::function<int(int fd)> close;
  std::function<int(const std::string& from, const std::string& to)> rename;
  // A second name (hard link) for an existing file.
  std::function<int(const std::string& existing, const std::string& name)> link;
  std::function<int(const std::string& path)> remove;
  // Flushes a directory's entries (the renames in it).
  std::function<int(const std::string& dir)> syncDir;
  // A random suffix for the temporary file's name.
  std::function<std::string()> suffix;
  // Holds dir for one replacement (hold keeps a shared lock on it) and, when
  // no other replacement holds it, removes what killed runs left there.
  std::function<void(const std::string& dir, base::Fd& hold)> sweep;
  // Move the running executable aside before the new one takes its name, for
  // systems that refuse to replace a running executable.
  bool moveAsideFirst = false;
};

// Whether this system lets the name of a running executable be replaced (POSIX:
// the running process keeps its inode); false on Windows.
bool canReplaceRunningExecutable();

// Removes the leftovers of killed runs in dir: regular files named
// ".zv-update-*" owned by this user. Nothing else is touched.
void removeLeftovers(const std::string& dir);

// The temporary file's name beside the executable, before its random suffix.
inline constexpr std::string_view kTempPrefix = ".zv-update-";
// 16 random lower-case hex digits for that name; "" when no random source answers.
std::string randomTempSuffix();
// The real calls (replace_posix.cpp, replace_win32.cpp).
FileOps systemFileOps();

// replaceExecutable on the given calls.
[[nodiscard]] base::Status replaceExecutableWith(const FileOps& ops, const std::string& path,
                                                 std::string_view bytes, uint32_t mode,
                                                 const std::string& endpoint);

}  // namespace zv::selfupdate
