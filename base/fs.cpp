#include "base/fs.h"

#include <cctype>

#include "base/errno_text.h"

namespace base {

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

std::string errnoText(int errnum) {
  std::string s = SystemErrnoText(errnum);
  if (s.empty()) s = fmt::format("unknown error {}", errnum);
  if (!s.empty() && std::isupper(static_cast<unsigned char>(s[0])) &&
      !(s.size() > 1 && std::isupper(static_cast<unsigned char>(s[1]))))
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

const Error ErrNotRegularFile = newError("not a regular file");
const Error ErrFileTooLarge = newError("file too large");

std::string PathError::message() const {
  return op_ + " " + path_ + ": " + (reason_ ? reason_.message() : errnoText(errnum_));
}

std::vector<Error> PathError::unwrap() const {
  if (reason_) return {reason_};
  return {};
}

Error pathError(std::string_view op, std::string_view path, int errnum) {
  return makeError<PathError>(std::string(op), std::string(path), errnum);
}

Error pathError(std::string_view op, std::string_view path, Error reason) {
  return makeError<PathError>(std::string(op), std::string(path), std::move(reason));
}

}  // namespace base
