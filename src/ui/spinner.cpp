// The spinner's animation runs on a thread of its own that draws a frame at
// once and then one per tick, until the finish stops the ticker and joins the
// thread. Everything the frames read, and every write to the writer, is
// guarded by one mutex, so Progress may come from an upload thread and
// Println from the caller without lines interleaving. The finish joins the
// animation before writing the summary, so no frame can follow it.
#include "ui/spinner.h"

#include <cmath>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "ui/terminal.h"

namespace zv::ui {

namespace {

constexpr Duration kInterval = std::chrono::milliseconds(100);
constexpr Duration kStall = std::chrono::seconds(2);
constexpr const char* kPulse[4] = {kDim, "", kBold, ""};

size_t randomIndex(size_t n) {
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard lk(mu);
  return std::uniform_int_distribution<size_t>(0, n - 1)(gen);
}

// A non-negative remainder.
size_t rotate(int64_t i, size_t n) {
  int64_t m = i % static_cast<int64_t>(n);
  return static_cast<size_t>(m < 0 ? m + static_cast<int64_t>(n) : m);
}

// Writes to the terminal are best effort: a failed redraw has no one to report to.
void emit(base::Writer& w, std::string_view data) { static_cast<void>(w.write(data)); }

}  // namespace

struct Spinner::State {
  base::Writer* out = nullptr;
  Duration interval = kInterval;
  bool animate = false;
  bool color = false;
  const char* mark = kMarks[0];
  NowFunc now;
  std::shared_ptr<Ticker> ticker;  // set before the animation starts
  std::once_flag once;             // the finish

  std::mutex life;
  // Guarded by life:
  bool begun = false;
  bool finished = false;
  std::jthread thread;  // the animation; joined by the finish

  std::mutex mu;
  // Guarded by mu:
  std::string label;
  double fraction = -1;
  TimePoint updated{};
  TimePoint started{};
  bool elapsed = false;

  ~State() {
    bool running;
    {
      std::lock_guard g(life);
      running = begun;
    }
    if (running) finish("", "");
  }

  std::string clock(TimePoint t) const {
    if (!elapsed) return "";
    Duration d = t - started;
    if (d < Duration::zero()) d = Duration::zero();
    // Nearest whole second, halves rounded up.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500)).count();
    return fmt::format("  {}:{:02}", secs / 60, secs % 60);
  }

  std::string render(int64_t i, TimePoint t) const {
    if (fraction < 0 || fraction >= 1) return capsule(kWaitingFrames[rotate(i, 6)], "", color);
    if (t - updated <= kStall) {
      auto k = static_cast<size_t>(std::floor(8 * fraction));
      if (k > 7) k = 7;
      return capsule(kProgressFrames[k], "", color);
    }
    return capsule(mark, kPulse[rotate(i / 4, 4)], color);
  }

  void draw(int64_t i) {
    std::lock_guard lk(mu);
    TimePoint t = now();
    std::string line = kClearLine;
    line += render(i, t);
    line += ' ';
    line += label;
    line += clock(t);
    emit(*out, line);
  }

  void run() {
    int64_t i = 0;
    draw(i);
    while (ticker->Wait()) draw(++i);
  }

  void begin() {
    std::lock_guard g(life);
    if (begun || finished) return;
    begun = true;
    {
      std::lock_guard lk(mu);
      started = now();
      if (!animate) {
        emit(*out, fmt::format("{}\u2026\n", label));
        return;
      }
    }
    if (!ticker) ticker = NewTicker(interval);
    thread = std::jthread([this] { run(); });
  }

  void finish(std::string_view message, std::string_view style) {
    std::call_once(once, [&] {
      std::jthread animation;
      {
        std::lock_guard g(life);
        finished = true;
        animation = std::move(thread);
      }
      if (animation.joinable()) {
        ticker->Stop();
        animation.join();
      }
      std::lock_guard lk(mu);
      std::string text;
      if (animate) text += kClearLine;
      if (!message.empty()) text += fmt::format("{} {}\n", capsule(kFinishMark, style, color), message);
      if (!text.empty()) emit(*out, text);
    });
  }
};

std::string capsule(std::string_view ch, std::string_view bracketStyle, bool color) {
  if (!color) return fmt::format("[Z{}V]", ch);
  std::string left = "[", right = "]";
  if (!bracketStyle.empty()) {
    left = fmt::format("{}[{}", bracketStyle, kReset);
    right = fmt::format("{}]{}", bracketStyle, kReset);
  }
  return fmt::format("{}{}Z{}{}{}V{}{}", left, kGreen, kReset, ch, kRed, kReset, right);
}

Spinner New(base::Writer& w, std::string_view label, bool animate, SpinnerOptions opts) {
  auto s = std::make_shared<Spinner::State>();
  s->out = &w;
  s->animate = animate;
  s->color = animate && !noColor();
  s->now = opts.now ? std::move(opts.now) : NowFunc([] { return Clock::now(); });
  s->ticker = std::move(opts.ticker);
  auto pick = opts.pick ? std::move(opts.pick) : std::function<size_t(size_t)>(randomIndex);
  s->mark = kMarks[pick(3) % 3];
  s->label = std::string(label);
  return Spinner(std::move(s));
}

Spinner Start(base::Writer& w, std::string_view label, SpinnerOptions opts) {
  Spinner s = New(w, label, isTerminal(w), std::move(opts));
  s.start();
  return s;
}

void Spinner::start() const { s_->begin(); }

void Spinner::Label(std::string_view text) const {
  std::lock_guard lk(s_->mu);
  s_->label = std::string(text);
}

const Spinner& Spinner::Elapsed() const {
  std::lock_guard lk(s_->mu);
  s_->elapsed = true;
  return *this;
}

void Spinner::Progress(int64_t done, int64_t total) const {
  if (total <= 0) return;
  double f = static_cast<double>(done) / static_cast<double>(total);
  if (f < 0) f = 0;
  std::lock_guard lk(s_->mu);
  s_->fraction = f;
  s_->updated = s_->now();
}

void Spinner::Println(std::string_view text) const {
  std::lock_guard lk(s_->mu);
  std::string line;
  if (s_->animate) line += kClearLine;
  line += text;
  line += '\n';
  emit(*s_->out, line);
}

void Spinner::Done(std::string_view message) const { s_->finish(message, ""); }

void Spinner::Fail(std::string_view message) const { s_->finish(message, kRed); }

void Spinner::Stop() const { s_->finish("", ""); }

}  // namespace zv::ui
