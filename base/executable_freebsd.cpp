#if defined(__FreeBSD__)
#include "base/executable.h"

#include <sys/sysctl.h>
#include <sys/types.h>

#include <cerrno>
#include <vector>

#include "base/fs.h"

namespace base {

Result<std::string> ExecutablePath() {
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PATHNAME, -1};
  size_t size = 0;
  if (::sysctl(mib, 4, nullptr, &size, nullptr, 0) != 0)
    return errorf("sysctl kern.proc.pathname: {}", errnoText(errno));
  std::vector<char> buf(size + 1, '\0');
  if (::sysctl(mib, 4, buf.data(), &size, nullptr, 0) != 0)
    return errorf("sysctl kern.proc.pathname: {}", errnoText(errno));
  return std::string(buf.data());
}

}  // namespace base
#endif
