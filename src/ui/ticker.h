// Time sources for the spinner: a clock function and a ticker that paces the
// animation. Both are replaceable so tests can drive frames one by one
// (ui/testing/fake_time.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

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

}  // namespace zv::ui
