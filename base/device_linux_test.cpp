#include "base/device.h"

#include <sys/sysmacros.h>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(SplitDevice, GivesBackTheNumbersADeviceWasMadeOf) {
  struct Case {
    uint32_t major, minor;
  };
  for (Case c : {Case{0, 0}, Case{1, 3}, Case{8, 17}, Case{259, 65536}, Case{4095, 1048575}}) {
    DeviceNumbers d = SplitDevice(makedev(c.major, c.minor));
    EXPECT_EQ(d.major, c.major) << c.major << ":" << c.minor;
    EXPECT_EQ(d.minor, c.minor) << c.major << ":" << c.minor;
  }
}

}  // namespace
}  // namespace base
