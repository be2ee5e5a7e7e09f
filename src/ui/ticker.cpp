#include "ui/ticker.h"

#include <condition_variable>
#include <mutex>

namespace zv::ui {
namespace {

class RealTicker final : public Ticker {
 public:
  explicit RealTicker(Duration interval) : interval_(interval), next_(Clock::now() + interval) {}

  bool Wait() override {
    std::unique_lock lk(mu_);
    if (!cv_.wait_until(lk, next_, [this] { return stopped_; })) {
      // Like a ticker with a one-slot channel: a late reader gets one tick,
      // and the schedule skips the ones it missed.
      TimePoint now = Clock::now();
      next_ += interval_;
      if (next_ <= now) next_ += ((now - next_) / interval_ + 1) * interval_;
      return true;
    }
    return false;
  }

  void Stop() override {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  const Duration interval_;
  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint next_;        // guarded by mu_
  bool stopped_ = false;  // guarded by mu_
};

}  // namespace

std::unique_ptr<Ticker> NewTicker(Duration interval) { return std::make_unique<RealTicker>(interval); }

}  // namespace zv::ui
