#include "bundle/pack_error.h"

#include <cctype>
#include <cstring>

namespace zv::bundle {

std::string errnoText(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  std::string s = strerror_r(errnum, buf, sizeof buf);
  if (!s.empty() && std::isupper(static_cast<unsigned char>(s[0])) &&
      !(s.size() > 1 && std::isupper(static_cast<unsigned char>(s[1]))))
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string PathError::message() const { return op_ + " " + path_ + ": " + errnoText(errnum_); }

base::Error pathError(std::string_view op, std::string_view path, int errnum) {
  return base::makeError<PathError>(std::string(op), std::string(path), errnum);
}

}  // namespace zv::bundle
