// The numbers of a device file, as archive headers record them.
#pragma once

#include <cstdint>

namespace base {

struct DeviceNumbers {
  uint32_t major = 0;
  uint32_t minor = 0;
};

// Splits a stat's st_rdev into its major and minor numbers.
DeviceNumbers SplitDevice(uint64_t rdev);

}  // namespace base
