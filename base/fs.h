// File-system helpers: a descriptor owner, failures worded "<op> <path>: <reason>",
// and whole-file reads.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace base {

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

// A failed system call on a path; errnum is the errno value, reachable
// through wrapping with base::as<PathError>.
class PathError final : public ErrorNode {
 public:
  PathError(std::string op, std::string path, int errnum)
      : op_(std::move(op)), path_(std::move(path)), errnum_(errnum) {}
  std::string message() const override;
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  int errnum() const { return errnum_; }

 private:
  std::string op_;
  std::string path_;
  int errnum_;
};

[[nodiscard]] Error pathError(std::string_view op, std::string_view path, int errnum);

// The system's text for errnum, starting in lower case ("no such file or directory").
[[nodiscard]] std::string errnoText(int errnum);

// Appends everything readable from fd to out; 0, or the errno of the failed read.
[[nodiscard]] int readAll(int fd, std::string& out);

// The whole file. Failures are PathErrors: "open <path>: ..." or "read <path>: ...".
[[nodiscard]] Result<std::string> readFile(const std::string& path);

}  // namespace base
