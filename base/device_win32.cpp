// Windows files have no device numbers: an archive never records any from here.
#include "base/device.h"

namespace base {

DeviceNumbers SplitDevice(uint64_t) { return {}; }

}  // namespace base
