#if defined(__APPLE__)
#include "base/executable.h"

#include <limits.h>
#include <mach-o/dyld.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdint>

#include "base/fs.h"

namespace base {

Result<std::string> ExecutablePath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return newError("_NSGetExecutablePath: path unavailable");
  buf.resize(buf.find('\0') == std::string::npos ? buf.size() : buf.find('\0'));
  // The loader may give the path it was started by ("./zv", a symbolic link):
  // the file to replace is the one it names.
  char resolved[PATH_MAX];
  if (::realpath(buf.c_str(), resolved) == nullptr) return pathError("realpath", buf, errno);
  return std::string(resolved);
}

}  // namespace base
#endif
