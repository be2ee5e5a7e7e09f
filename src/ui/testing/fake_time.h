// Test doubles for the spinner's time sources: a clock and a ticker that move
// only when a test says so. Linked by tests only (zv_uitest).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "ui/ticker.h"

namespace zv::ui {

// A clock that only moves when told to. Thread-safe.
class FakeClock {
 public:
  FakeClock() = default;
  TimePoint Now() const { return TimePoint(Duration(ns_.load())); }
  void Advance(Duration d) { ns_.fetch_add(d.count()); }
  // A clock function reading this clock; the clock must outlive its users.
  NowFunc Func() const {
    return [this] { return Now(); };
  }

 private:
  // Starts well away from the epoch so subtractions never go below it.
  std::atomic<Duration::rep> ns_{std::chrono::duration_cast<Duration>(std::chrono::hours(1000)).count()};
};

// A ticker that ticks only when a test calls Tick. Tick returns after the
// reader has handled the tick and is waiting again, so the frame it drew can
// be inspected at once.
class ManualTicker final : public Ticker {
 public:
  bool Wait() override;
  void Stop() override;
  // Delivers one tick and waits until the reader is waiting again (or stopped).
  void Tick();
  // Waits until the reader has reached its first Wait (or the ticker stopped).
  void AwaitReader();
  bool Stopped() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;  // guarded by mu_
  bool waiting_ = false;  // reader blocked in Wait; guarded by mu_
  int64_t pending_ = 0;   // ticks not yet taken; guarded by mu_
  int64_t waits_ = 0;     // entries into Wait; guarded by mu_
};

}  // namespace zv::ui
