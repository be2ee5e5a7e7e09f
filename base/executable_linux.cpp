#if defined(__linux__)
#include "base/executable.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "base/fs.h"

namespace base {

Result<std::string> ExecutablePath() {
  std::vector<char> buf(PATH_MAX);
  while (true) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return pathError("readlink", "/proc/self/exe", errno);
    if (static_cast<size_t>(n) < buf.size()) {
      std::string p(buf.data(), static_cast<size_t>(n));
      // The kernel marks a file removed since start; the name is still the one to replace.
      constexpr std::string_view kDeleted = " (deleted)";
      if (p.ends_with(kDeleted)) p.resize(p.size() - kDeleted.size());
      return p;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace base
#endif
