// File-system failures met while packing, worded as "<op> <path>: <reason>".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zv::bundle {

// A failed system call on a path. errnum is the errno value (ENOENT for a missing
// directory), reachable through wrapping with base::as<PathError>.
class PathError final : public base::ErrorNode {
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

// A PathError for op on path with errnum.
[[nodiscard]] base::Error pathError(std::string_view op, std::string_view path, int errnum);

// The system's text for errnum, starting in lower case ("no such file or directory").
[[nodiscard]] std::string errnoText(int errnum);

}  // namespace zv::bundle
