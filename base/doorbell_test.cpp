#include "base/doorbell.h"

#include <poll.h>

#include <gtest/gtest.h>

namespace base {
namespace {

bool readable(const Doorbell& d) {
  pollfd p{d.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(Doorbell, ReadableFromRingToClear) {
  auto made = Doorbell::Make();
  ASSERT_TRUE(made.ok()) << made.error().message();
  const Doorbell& d = *made;
  EXPECT_FALSE(readable(d));
  d.ring();
  d.ring();
  EXPECT_TRUE(readable(d));
  d.clear();  // once, however often it rang
  EXPECT_FALSE(readable(d));
  d.clear();  // nothing to clear: no effect
  EXPECT_FALSE(readable(d));
  d.ring();
  EXPECT_TRUE(readable(d));
}

// More rings than any pipe holds: the ring that finds it full still leaves it
// readable, and one clear empties it.
TEST(Doorbell, RingsBeyondWhatAPipeHoldsClearAtOnce) {
  auto made = Doorbell::Make();
  ASSERT_TRUE(made.ok()) << made.error().message();
  const Doorbell& d = *made;
  for (int i = 0; i < 1 << 18; ++i) d.ring();
  EXPECT_TRUE(readable(d));
  d.clear();
  EXPECT_FALSE(readable(d));
}

}  // namespace
}  // namespace base
