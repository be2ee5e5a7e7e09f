// Putting a new executable in place of the running one. The new file is
// written and flushed next to the old one, the old one is moved aside to
// "<path>.old" rather than deleted, and a failed install moves it back, so a
// failure at any step leaves an executable at the path.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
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
  std::function<int(const std::string& path)> remove;
  // Flushes a directory's entries (the renames in it).
  std::function<int(const std::string& dir)> syncDir;
  // A random suffix for the temporary file's name.
  std::function<std::string()> suffix;
};

// The real calls.
FileOps systemFileOps();

// replaceExecutable on the given calls.
[[nodiscard]] base::Status replaceExecutableWith(const FileOps& ops, const std::string& path,
                                                 std::string_view bytes, uint32_t mode,
                                                 const std::string& endpoint);

}  // namespace zv::selfupdate
