#include "base/host.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base {

Result<std::string> HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return errorf("gethostname: {}", std::strerror(errno));
  return std::string(buf);
}

}  // namespace base
