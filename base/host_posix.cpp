#include "base/host.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base {
namespace {

// HOST_NAME_MAX is optional in POSIX (macOS lacks it); 255 covers every DNS name.
#ifdef HOST_NAME_MAX
constexpr size_t kHostNameMax = HOST_NAME_MAX;
#else
constexpr size_t kHostNameMax = 255;
#endif

}  // namespace

Result<std::string> HostName() {
  char buf[kHostNameMax + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return errorf("gethostname: {}", std::strerror(errno));
  return std::string(buf);
}

}  // namespace base
