// Windows has no poll over pipes: a wait over descriptors looks at them in
// turn and sleeps between looks. So that a doorbell wakes it at once all the
// same, every ring tells the waits that are listening.
#pragma once

#include <functional>

namespace base {

// Calls onRing, on the ringing thread, for every Doorbell::ring while it
// lives. onRing must be quick and must not ring or listen itself.
class RingListener {
 public:
  explicit RingListener(std::function<void()> onRing);
  ~RingListener();
  RingListener(const RingListener&) = delete;
  RingListener& operator=(const RingListener&) = delete;

 private:
  std::function<void()> onRing_;
};

// Tells every listener; Doorbell::ring calls it.
void NotifyRingListeners();

}  // namespace base
