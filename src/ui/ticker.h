// Time sources for the spinner: a clock function and a ticker that paces the
// animation. Both are replaceable so tests can drive frames one by one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace zv::ui {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;
// Returns the current time; may be called from any thread.
using NowFunc = std::function<TimePoint()>;

// Paces an animation. Wait and Stop may be called from different threads.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Blocks until the next tick (true) or until Stop has been called (false).
  virtual bool Wait() = 0;
  // Ends the ticker: a blocked or later Wait returns false at once.
  virtual void Stop() = 0;
};

// A ticker on the steady clock; ticks missed by a slow reader are dropped.
std::unique_ptr<Ticker> NewTicker(Duration interval);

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
