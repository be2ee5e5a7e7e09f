// File-system helpers: a descriptor owner, failures worded "<op> <path>: <reason>",
// and whole-file reads.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace base {

class Context;

// Owns one open descriptor (or none: -1) and closes it on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_;
};

// A failed operation on a path: "<op> <path>: <reason>". The reason is an errno
// value (errnum) or, for refusals of our own, an error that it wraps (errnum 0).
// Reachable through wrapping with base::as<PathError>.
class PathError final : public ErrorNode {
 public:
  PathError(std::string op, std::string path, int errnum)
      : op_(std::move(op)), path_(std::move(path)), errnum_(errnum) {}
  PathError(std::string op, std::string path, Error reason)
      : op_(std::move(op)), path_(std::move(path)), errnum_(0), reason_(std::move(reason)) {}
  std::string message() const override;
  std::vector<Error> unwrap() const override;
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  int errnum() const { return errnum_; }

 private:
  std::string op_;
  std::string path_;
  int errnum_;
  Error reason_;
};

[[nodiscard]] Error pathError(std::string_view op, std::string_view path, int errnum);
[[nodiscard]] Error pathError(std::string_view op, std::string_view path, Error reason);

// Reasons of ReadRegularFile's refusals: "not a regular file" (a FIFO, device or
// socket) and "larger than N bytes" (is() matches ErrFileTooLarge).
extern const Error ErrNotRegularFile;
extern const Error ErrFileTooLarge;

// dir and name with one "/" between them (none added after a trailing "/"). Paths
// inside a walked tree use "/" on every system.
[[nodiscard]] std::string JoinPath(std::string_view dir, std::string_view name);

// The system's text for errnum, starting in lower case ("no such file or directory").
[[nodiscard]] std::string errnoText(int errnum);

// Appends everything readable from fd to out; 0, or the errno of the failed read.
[[nodiscard]] int readAll(int fd, std::string& out);

// The whole file. Failures are PathErrors: "open <path>: ..." or "read <path>: ...".
[[nodiscard]] Result<std::string> readFile(const std::string& path);

// The whole of a regular file of at most limit bytes, for files that come from
// outside (a cloned repository may put a FIFO, a device or a huge file there).
// Opened without blocking and checked on the open descriptor: a directory fails
// "read <path>: is a directory", a FIFO, device or socket "read <path>: not a
// regular file", a longer file "read <path>: larger than <limit> bytes"; open
// failures read "open <path>: <reason>". Between chunks it gives way to ctx and
// returns ctx.err(). Symbolic links are followed.
[[nodiscard]] Result<std::string> ReadRegularFile(const Context& ctx, const std::string& path, size_t limit);

}  // namespace base
