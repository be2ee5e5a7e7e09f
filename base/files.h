// Opening, creating and replacing files: the one exclusive create (never
// through an existing name or a symbolic link), uniquely named temporaries and
// the atomic replace. Failures are PathErrors: "<op> <path>: <reason>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/result.h"

namespace base {

// Creates path as a new file open for writing, with permission bits mode less
// the umask. Any existing name, a symbolic link included, fails with EEXIST:
// "open <path>: file exists".
[[nodiscard]] Result<Fd> CreateExclusive(const std::string& path, int mode);

// Opens path for writing from its start: an existing file is truncated and
// keeps its mode, a missing one is created with mode less the umask. For a path
// the caller already owns (a temporary it created) or a device.
[[nodiscard]] Result<Fd> OpenWrite(const std::string& path, int mode);

struct OpenReadOptions {
  bool followSymlinks = true;  // false: a final symbolic link fails (ELOOP)
  bool nonBlocking = false;    // the open and the reads do not wait (a FIFO without a writer)
};

// Opens path for reading; failure: "open <path>: <reason>".
[[nodiscard]] Result<Fd> OpenRead(const std::string& path, OpenReadOptions options = {});

// Opens the directory path itself, for fsync, a lock or the *at calls;
// failure: "open <path>: <reason>".
[[nodiscard]] Result<Fd> OpenDirectory(const std::string& path);

// Opens (creating it with mode less the umask when missing) a file that is only
// ever locked, never through a symbolic link.
[[nodiscard]] Result<Fd> OpenLockFile(const std::string& path, int mode);

// An advisory lock on the whole of fd (flock): shared, or exclusive. With
// wait, blocks until it is granted; without, fails at once when another
// holder stands in the way (EWOULDBLOCK). A file system without locks fails
// too. Released when the descriptor is closed.
enum class Lock { Shared, Exclusive };
[[nodiscard]] Status LockFile(int fd, Lock kind, bool wait, std::string_view path);

// Writes all of data to fd (not owned); failure: "write <path>: <reason>".
[[nodiscard]] Status WriteAll(int fd, std::string_view data, std::string_view path);
// Flushes fd's data to the disk; failure: "fsync <path>: <reason>".
[[nodiscard]] Status Sync(int fd, std::string_view path);
// Closes fd, reporting what close reports: "close <path>: <reason>".
[[nodiscard]] Status Close(Fd& fd, std::string_view path);
// Flushes a directory's entries (renames and creates in it): "fsync <dir>: <reason>".
[[nodiscard]] Status SyncDir(const std::string& dir);
// Renames from over to, replacing a file there: "rename <from> <to>: <reason>".
[[nodiscard]] Status Rename(const std::string& from, const std::string& to);
// Removes the name path (not a directory): "remove <path>: <reason>".
[[nodiscard]] Status RemoveFile(const std::string& path);

// Gives the file from a second name, to (a hard link); a file system without
// them fails: "link <from> <to>: <reason>".
[[nodiscard]] Status HardLink(const std::string& from, const std::string& to);

// Sets path's access and modification times to now, on a final symbolic link
// itself: "utimes <path>: <reason>".
[[nodiscard]] Status TouchNow(const std::string& path);

// The same for the file open as fd (read-only will do), named path.
[[nodiscard]] Status TouchNow(int fd, const std::string& path);

// The size of the file open as fd: "fstat <path>: <reason>".
[[nodiscard]] Result<uint64_t> FileSize(int fd, std::string_view path);

// One read of up to len bytes from fd's position: the count, 0 at the end;
// failure: "read <path>: <reason>".
[[nodiscard]] Result<size_t> ReadSome(int fd, char* buf, size_t len, std::string_view path);

// Reads len bytes at offset without using fd's position, fewer only at the
// end of the file: the count; failure: "read <path>: <reason>".
[[nodiscard]] Result<size_t> ReadAt(int fd, char* buf, size_t len, uint64_t offset, std::string_view path);

// A file just created under a name no one else had.
struct TempFile {
  std::string path;
  Fd fd;
};

// Creates dir/<prefix><random><suffix> with CreateExclusive; <random> is 16
// lower-case hex digits, drawn again when the name is taken, a bounded number
// of times. Failure names the last name tried: "open <path>: <reason>".
[[nodiscard]] Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix,
                                          std::string_view suffix, int mode);

// CreateTemp with the random parts taken from next (tests make names clash);
// an empty part means no random source.
[[nodiscard]] Result<TempFile> CreateTempWith(const std::function<std::string()>& next,
                                              const std::string& dir, std::string_view prefix,
                                              std::string_view suffix, int mode);

// What ReplaceAtomically does with its temporary file when the final rename fails.
enum class OnFailedRename {
  kRemove,
  kKeep,  // left with the new content beside the untouched old file
};

// Replaces path whole with data: written to a temporary "<path>.tmp-<random>"
// created with mode, flushed, renamed over path, then the directory flushed.
// Until the rename path keeps its old content (or stays absent); the temporary
// is removed on every failure (but see OnFailedRename). A file system that
// cannot flush at all (EINVAL, ENOTSUP) is not a failure. Failures are the
// PathErrors of the steps: open, write, fsync and close of the temporary,
// "rename <temporary> <path>", then "fsync <dir>" (path already replaced).
[[nodiscard]] Status ReplaceAtomically(const std::string& path, int mode, std::string_view data,
                                       OnFailedRename onFailedRename = OnFailedRename::kRemove);

}  // namespace base
