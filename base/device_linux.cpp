#include "base/device.h"

#include <sys/sysmacros.h>

namespace base {

DeviceNumbers SplitDevice(uint64_t rdev) {
  return {static_cast<uint32_t>(major(rdev)), static_cast<uint32_t>(minor(rdev))};
}

}  // namespace base
