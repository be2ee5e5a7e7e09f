#include "ui/testing/fake_time.h"

namespace zv::ui {

bool ManualTicker::Wait() {
  std::unique_lock lk(mu_);
  ++waits_;
  waiting_ = true;
  cv_.notify_all();
  cv_.wait(lk, [this] { return stopped_ || pending_ > 0; });
  waiting_ = false;
  if (stopped_) return false;
  --pending_;
  return true;
}

void ManualTicker::Stop() {
  std::lock_guard lk(mu_);
  stopped_ = true;
  cv_.notify_all();
}

void ManualTicker::Tick() {
  std::unique_lock lk(mu_);
  // Only tick a reader that has finished its previous frame.
  cv_.wait(lk, [this] { return stopped_ || (waiting_ && pending_ == 0); });
  if (stopped_) return;
  int64_t target = waits_ + 1;
  ++pending_;
  cv_.notify_all();
  cv_.wait(lk, [this, target] { return stopped_ || waits_ >= target; });
}

void ManualTicker::AwaitReader() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return stopped_ || waits_ > 0; });
}

bool ManualTicker::Stopped() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

}  // namespace zv::ui
