// Spinner: one terminal line that animates a small capsule, a label, optional
// progress and an optional clock, and ends in one summary line. Off a terminal
// it degrades to two plain lines: "label…" at the start and the summary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/io.h"
#include "ui/ticker.h"

namespace zv::ui {

// Replaceable time and randomness, for tests. Empty members take the defaults.
struct SpinnerOptions {
  NowFunc now;                         // default: the steady clock
  std::shared_ptr<Ticker> ticker;      // default: a real ticker at the spinner's interval
  std::function<size_t(size_t)> pick;  // uniform index below n; default: random
};

// A shared handle: copies drive the same spinner, and every call may come from
// any thread. The writer must outlive the spinner. Dropping the last handle of
// a running spinner stops it as Stop does.
class Spinner {
 public:
  // Replaces the label; the next frame shows it.
  void Label(std::string_view text) const;
  // Turns the elapsed clock on; returns this spinner for chaining.
  const Spinner& Elapsed() const;
  // Sets progress to done/total (negative becomes 0); ignored when total <= 0.
  void Progress(int64_t done, int64_t total) const;
  // Prints a line above the spinner (clearing the spinner's line first when animating).
  void Println(std::string_view text) const;
  // Finishes with the message and no style. The first finish alone has an effect.
  void Done(std::string_view message) const;
  // Finishes with the message in a capsule with red brackets.
  void Fail(std::string_view message) const;
  // Finishes without a summary line.
  void Stop() const;

  // Starts a spinner made by New: the animation, or the plain first line. Once only.
  void start() const;

  struct State;

 private:
  friend Spinner New(base::Writer& w, std::string_view label, bool animate, SpinnerOptions opts);
  explicit Spinner(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// A spinner that animates exactly when the writer is a terminal, started.
Spinner Start(base::Writer& w, std::string_view label, SpinnerOptions opts = {});

// A spinner with every field set (100 ms interval, colour rule, random mark,
// no progress) but not started.
Spinner New(base::Writer& w, std::string_view label, bool animate, SpinnerOptions opts = {});

// The waiting frames, progress frames, marks and finish mark, as UTF-8.
inline constexpr const char* kWaitingFrames[6] = {"\u2819", "\u2838", "\u2834", "\u2826", "\u2807", "\u280B"};
inline constexpr const char* kProgressFrames[8] = {"\u2840", "\u28C0", "\u28C4", "\u28E4",
                                                   "\u28E6", "\u28F6", "\u28F7", "\u28FF"};
inline constexpr const char* kMarks[3] = {"\u00B7", "\u2812", "\u2022"};
inline constexpr const char* kFinishMark = "\u283F";

// "[Z%sV]" without colour; with colour a green Z and a red V, and each bracket
// wrapped in bracketStyle when that is non-empty.
std::string capsule(std::string_view ch, std::string_view bracketStyle, bool color);

}  // namespace zv::ui
