// major() and minor() are in no standard: each system declares them in its own
// header and encodes the numbers its own way, so this file asks the system.
// macOS and the BSDs show them only beside their own extensions, which are
// switched on here and only here.
#if defined(__APPLE__)
#define _DARWIN_C_SOURCE 1
#elif !defined(__linux__)
#undef _POSIX_C_SOURCE  // the BSDs hide them once it is set
#endif

#include "base/device.h"

#include <sys/types.h>
#if defined(__linux__)
#include <sys/sysmacros.h>  // glibc's home for them, no GNU extensions needed
#endif

namespace base {

DeviceNumbers SplitDevice(uint64_t rdev) {
  const auto dev = static_cast<dev_t>(rdev);
  return {static_cast<uint32_t>(major(dev)), static_cast<uint32_t>(minor(dev))};
}

}  // namespace base
