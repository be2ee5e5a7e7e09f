#include "ui/spinner.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ui/terminal.h"
#include "ui/test_env.h"
#include "ui/testing/fake_time.h"

namespace zv::ui {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Coloured capsules as a terminal shows them.
const std::string kZ = "\033[32mZ\033[0m";
const std::string kV = "\033[31mV\033[0m";
std::string colored(const std::string& ch) { return "[" + kZ + ch + kV + "]"; }

// The text after the last clear-line sequence: what the terminal line shows.
std::string lastLine(const std::string& out) {
  auto at = out.rfind(kClearLine);
  return at == std::string::npos ? out : out.substr(at + std::string(kClearLine).size());
}

// A spinner on an in-memory writer with a fake clock, a manual ticker and a
// fixed mark, so each frame can be checked exactly.
class SpinnerTest : public ::testing::Test {
 protected:
  explicit SpinnerTest(std::optional<std::string> noColor = std::nullopt) : env_(std::move(noColor)) {}

  SpinnerOptions options(size_t markIndex = 0) {
    SpinnerOptions o;
    o.now = clock_.Func();
    o.ticker = ticker_;
    o.pick = [markIndex](size_t) { return markIndex; };
    return o;
  }

  // Starts an animated spinner and waits for its first frame.
  Spinner animated(std::string_view label, size_t markIndex = 0) {
    Spinner s = New(tty_, label, true, options(markIndex));
    s.start();
    ticker_->AwaitReader();
    return s;
  }

  ScopedNoColor env_;
  FakeClock clock_;
  std::shared_ptr<ManualTicker> ticker_ = std::make_shared<ManualTicker>();
  base::StringWriter tty_{true};
  base::StringWriter pipe_{false};
};

TEST_F(SpinnerTest, PlainWriterPrintsTwoLines) {
  Spinner s = Start(pipe_, "Reading the compose project", options());
  s.Label("Packing web  (1/2)");
  s.Progress(1, 2);
  s.Elapsed();
  clock_.Advance(seconds(3));
  s.Done("Packed 2 build contexts in 0.3s");
  EXPECT_EQ(pipe_.str(), "Reading the compose project\u2026\n[Z\u283FV] Packed 2 build contexts in 0.3s\n");
  EXPECT_FALSE(ticker_->Stopped()) << "no animation runs off a terminal";
}

TEST_F(SpinnerTest, PlainFailHasNoColour) {
  Spinner s = Start(pipe_, "Cancelling", options());
  s.Fail("Could not cancel revision #3");
  EXPECT_EQ(pipe_.str(), "Cancelling\u2026\n[Z\u283FV] Could not cancel revision #3\n");
}

TEST_F(SpinnerTest, PlainStopPrintsNothingMore) {
  Spinner s = Start(pipe_, "Fetching your organizations", options());
  s.Println("a line");
  s.Stop();
  s.Done("late");
  s.Fail("later");
  EXPECT_EQ(pipe_.str(), "Fetching your organizations\u2026\na line\n");
}

TEST_F(SpinnerTest, StartAnimatesOnATerminal) {
  Spinner s = Start(tty_, "Waiting", options());
  ticker_->AwaitReader();
  EXPECT_EQ(tty_.str(), std::string(kClearLine) + colored("\u2819") + " Waiting");
  s.Stop();
  EXPECT_TRUE(ticker_->Stopped());
}

TEST_F(SpinnerTest, WaitingFramesRotateEveryTick) {
  Spinner s = animated("Waiting");
  const std::vector<std::string> want = {"\u2819", "\u2838", "\u2834", "\u2826",
                                         "\u2807", "\u280B", "\u2819", "\u2838"};
  EXPECT_EQ(lastLine(tty_.str()), colored(want[0]) + " Waiting");
  for (size_t i = 1; i < want.size(); ++i) {
    ticker_->Tick();
    EXPECT_EQ(lastLine(tty_.str()), colored(want[i]) + " Waiting") << "frame " << i;
  }
  s.Stop();
}

TEST_F(SpinnerTest, FramesAreWholeLinesWithoutNewline) {
  Spinner s = animated("a");
  ticker_->Tick();
  EXPECT_EQ(tty_.str(),
            std::string(kClearLine) + colored("\u2819") + " a" + kClearLine + colored("\u2838") + " a");
  s.Stop();
}

TEST_F(SpinnerTest, LabelShowsOnTheNextFrame) {
  Spinner s = animated("Reading the compose project");
  s.Label("Packing api  (1/3)");
  EXPECT_EQ(lastLine(tty_.str()), colored("\u2819") + " Reading the compose project");
  ticker_->Tick();
  EXPECT_EQ(lastLine(tty_.str()), colored("\u2838") + " Packing api  (1/3)");
  s.Stop();
}

struct ProgressCase {
  int64_t done;
  int64_t total;
  std::string frame;  // at frame 1
};

class SpinnerProgressTest : public SpinnerTest, public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(SpinnerProgressTest, ShowsFrame) {
  const ProgressCase& c = GetParam();
  Spinner s = animated("Uploading");
  s.Progress(c.done, c.total);
  ticker_->Tick();
  EXPECT_EQ(lastLine(tty_.str()), colored(c.frame) + " Uploading");
  s.Stop();
}

INSTANTIATE_TEST_SUITE_P(Fractions, SpinnerProgressTest,
                         ::testing::Values(ProgressCase{0, 100, "\u2840"},     // 0
                                           ProgressCase{-5, 100, "\u2840"},    // negative becomes 0
                                           ProgressCase{12, 100, "\u2840"},    // below 1/8
                                           ProgressCase{125, 1000, "\u28C0"},  // exactly 1/8
                                           ProgressCase{2, 8, "\u28C4"}, ProgressCase{3, 8, "\u28E4"},
                                           ProgressCase{1, 2, "\u28E6"}, ProgressCase{5, 8, "\u28F6"},
                                           ProgressCase{6, 8, "\u28F7"}, ProgressCase{999, 1000, "\u28FF"},
                                           ProgressCase{100, 100, "\u2838"},  // done: waiting frames
                                           ProgressCase{150, 100, "\u2838"},  // past the end
                                           ProgressCase{5, 0, "\u2838"},      // no total: ignored
                                           ProgressCase{5, -1, "\u2838"}));

TEST_F(SpinnerTest, ZeroTotalKeepsEarlierProgress) {
  Spinner s = animated("Uploading");
  s.Progress(1, 2);
  s.Progress(7, 0);
  ticker_->Tick();
  EXPECT_EQ(lastLine(tty_.str()), colored("\u28E6") + " Uploading");
  s.Stop();
}

TEST_F(SpinnerTest, StalledProgressPulsesTheMark) {
  Spinner s = animated("Uploading", 1);  // mark U+2812
  s.Progress(1, 2);
  clock_.Advance(seconds(2));
  ticker_->Tick();  // frame 1: exactly 2 s is not yet a stall
  EXPECT_EQ(lastLine(tty_.str()), colored("\u28E6") + " Uploading");

  clock_.Advance(milliseconds(1));
  const std::string dim = "\033[2m[\033[0m" + kZ + "\u2812" + kV + "\033[2m]\033[0m";
  const std::string bold = "\033[1m[\033[0m" + kZ + "\u2812" + kV + "\033[1m]\033[0m";
  const std::string none = colored("\u2812");
  // Frames 2..17: each style holds for four frames.
  const std::vector<std::string> want = {dim,  dim,  none, none, none, none, bold, bold,
                                         bold, bold, none, none, none, none, dim,  dim};
  for (size_t k = 0; k < want.size(); ++k) {
    ticker_->Tick();
    EXPECT_EQ(lastLine(tty_.str()), want[k] + " Uploading") << "frame " << k + 2;
  }

  s.Progress(3, 4);  // a fresh report switches back at once
  ticker_->Tick();
  EXPECT_EQ(lastLine(tty_.str()), colored("\u28F7") + " Uploading");
  s.Stop();
}

TEST_F(SpinnerTest, MarkComesFromTheChoice) {
  std::vector<size_t> asked;
  SpinnerOptions o = options();
  o.pick = [&asked](size_t n) {
    asked.push_back(n);
    return size_t{2};
  };
  Spinner s = New(tty_, "x", true, o);
  s.start();
  ticker_->AwaitReader();
  s.Progress(0, 1);
  clock_.Advance(seconds(3));
  ticker_->Tick();
  EXPECT_EQ(lastLine(tty_.str()), "\033[2m[\033[0m" + kZ + "\u2022" + kV + "\033[2m]\033[0m x");
  EXPECT_EQ(asked, std::vector<size_t>{3});
  s.Stop();
}

TEST_F(SpinnerTest, RandomMarkIsOneOfTheSet) {
  for (int i = 0; i < 20; ++i) {
    base::StringWriter w(true);
    SpinnerOptions o;
    o.now = clock_.Func();
    auto t = std::make_shared<ManualTicker>();
    o.ticker = t;
    Spinner s = New(w, "x", true, o);
    s.start();
    t->AwaitReader();
    s.Progress(0, 1);
    clock_.Advance(seconds(3));
    t->Tick();
    std::string line = lastLine(w.str());
    bool found = false;
    for (const char* m : kMarks) found = found || line.find(m) != std::string::npos;
    EXPECT_TRUE(found) << line;
    s.Stop();
  }
}

struct ClockCase {
  std::chrono::nanoseconds after;
  std::string text;
};

class SpinnerClockTest : public SpinnerTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(SpinnerClockTest, ShowsRoundedMinutesAndSeconds) {
  Spinner s = animated("Building");
  s.Elapsed();
  clock_.Advance(GetParam().after);
  ticker_->Tick();
  EXPECT_EQ(lastLine(tty_.str()), colored("\u2838") + " Building" + GetParam().text);
  s.Stop();
}

INSTANTIATE_TEST_SUITE_P(Durations, SpinnerClockTest,
                         ::testing::Values(ClockCase{std::chrono::nanoseconds(0), "  0:00"},
                                           ClockCase{milliseconds(499), "  0:00"},
                                           ClockCase{milliseconds(500), "  0:01"},
                                           ClockCase{milliseconds(59400), "  0:59"},
                                           ClockCase{milliseconds(59600), "  1:00"},
                                           ClockCase{seconds(61), "  1:01"},
                                           ClockCase{std::chrono::minutes(65) + seconds(3), "  65:03"}));

TEST_F(SpinnerTest, ElapsedCopyKeepsClock) {
  Spinner s = Start(tty_, "Waiting for approval", options()).Elapsed();
  ticker_->AwaitReader();
  clock_.Advance(seconds(5));
  ticker_->Tick();
  EXPECT_EQ(lastLine(tty_.str()), colored("\u2838") + " Waiting for approval  0:05");
  s.Done("Approved");
  EXPECT_EQ(lastLine(tty_.str()), colored("\u283F") + " Approved\n");
}

TEST_F(SpinnerTest, DoneClearsAndPrintsTheSummary) {
  Spinner s = animated("Reading");
  std::string before = tty_.str();
  s.Done("Packed 1 build context in 0.1s");
  EXPECT_EQ(tty_.str(), before + kClearLine + colored("\u283F") + " Packed 1 build context in 0.1s\n");
  EXPECT_TRUE(ticker_->Stopped());
}

TEST_F(SpinnerTest, FailHasRedBrackets) {
  Spinner s = animated("Cancelling the rollout of revision #4");
  std::string before = tty_.str();
  s.Fail("Could not cancel revision #4");
  EXPECT_EQ(tty_.str(), before + kClearLine + "\033[31m[\033[0m" + kZ + "\u283F" + kV +
                            "\033[31m]\033[0m Could not cancel revision #4\n");
}

TEST_F(SpinnerTest, StopOnlyClearsAndLaterFinishesDoNothing) {
  Spinner s = animated("Checking");
  std::string before = tty_.str();
  s.Stop();
  s.Done("late");
  s.Fail("later");
  s.Stop();
  EXPECT_EQ(tty_.str(), before + kClearLine);
}

TEST_F(SpinnerTest, EmptyDoneActsLikeStop) {
  Spinner s = animated("Checking");
  std::string before = tty_.str();
  s.Done("");
  s.Done("late");
  EXPECT_EQ(tty_.str(), before + kClearLine);
}

TEST_F(SpinnerTest, PrintlnGoesAboveTheSpinner) {
  Spinner s = animated("Building");
  s.Println("  web | step 1/3");
  EXPECT_EQ(tty_.str(),
            std::string(kClearLine) + colored("\u2819") + " Building" + kClearLine + "  web | step 1/3\n");
  ticker_->Tick();
  EXPECT_EQ(lastLine(tty_.str()), colored("\u2838") + " Building");
  s.Stop();
}

TEST_F(SpinnerTest, AfterFinishOnlyPrintlnWrites) {
  Spinner s = animated("Building");
  s.Done("Built in 3s");
  std::string after = tty_.str();
  s.Label("other");
  s.Elapsed();
  s.Progress(1, 2);
  ticker_->Tick();  // the animation has ended: nothing is drawn
  EXPECT_EQ(tty_.str(), after);
  s.Println("note: later");
  EXPECT_EQ(tty_.str(), after + kClearLine + "note: later\n");
}

TEST_F(SpinnerTest, DroppingARunningSpinnerStopsIt) {
  { Spinner s = animated("Checking"); }
  EXPECT_TRUE(ticker_->Stopped());
  EXPECT_EQ(tty_.str(), std::string(kClearLine) + colored("\u2819") + " Checking" + kClearLine);
}

TEST_F(SpinnerTest, UnstartedSpinnerDrawsNothing) {
  {
    Spinner s = New(tty_, "x", true, options());
    s.Label("y");
  }
  EXPECT_EQ(tty_.str(), "");
}

TEST_F(SpinnerTest, StartAfterFinishDoesNothing) {
  Spinner s = New(tty_, "x", true, options());
  s.Stop();
  s.start();
  EXPECT_EQ(tty_.str(), kClearLine);
}

TEST_F(SpinnerTest, ConcurrentFinishesPrintOneSummary) {
  Spinner s = animated("Uploading");
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([s, i] { i % 2 ? s.Done("done") : s.Fail("fail"); });
  threads.clear();
  std::string out = tty_.str();
  size_t summaries = 0;
  for (size_t at = out.find("\u283F"); at != std::string::npos; at = out.find("\u283F", at + 1)) ++summaries;
  EXPECT_EQ(summaries, 1u);
  EXPECT_EQ(out.back(), '\n');
}

class SpinnerNoColorTest : public SpinnerTest {
 protected:
  SpinnerNoColorTest() : SpinnerTest(std::string("1")) {}
};

TEST_F(SpinnerNoColorTest, AnimatesWithoutColour) {
  Spinner s = animated("Waiting");
  EXPECT_EQ(tty_.str(), std::string(kClearLine) + "[Z\u2819V] Waiting");
  s.Progress(0, 1);
  clock_.Advance(seconds(3));
  ticker_->Tick();
  EXPECT_EQ(lastLine(tty_.str()), "[Z\u00B7V] Waiting");
  s.Fail("failed");
  EXPECT_EQ(lastLine(tty_.str()), "[Z\u283FV] failed\n");
}

class SpinnerEmptyNoColorTest : public SpinnerTest {
 protected:
  SpinnerEmptyNoColorTest() : SpinnerTest(std::string("")) {}
};

TEST_F(SpinnerEmptyNoColorTest, KeepsColour) {
  Spinner s = animated("Waiting");
  EXPECT_EQ(lastLine(tty_.str()), colored("\u2819") + " Waiting");
  s.Stop();
}

struct CapsuleCase {
  const char* name;
  std::string ch;
  std::string style;
  bool color;
  std::string want;
};

class CapsuleTest : public ::testing::TestWithParam<CapsuleCase> {};

TEST_P(CapsuleTest, Renders) {
  const CapsuleCase& c = GetParam();
  EXPECT_EQ(capsule(c.ch, c.style, c.color), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CapsuleTest,
    ::testing::Values(CapsuleCase{"Plain", "\u283F", "", false, "[Z\u283FV]"},
                      CapsuleCase{"PlainIgnoresStyle", "\u283F", "\033[31m", false, "[Z\u283FV]"},
                      CapsuleCase{"Colour", "\u2819", "", true, "[\033[32mZ\033[0m\u2819\033[31mV\033[0m]"},
                      CapsuleCase{"Styled", "\u2022", "\033[1m", true,
                                  "\033[1m[\033[0m\033[32mZ\033[0m\u2022\033[31mV\033[0m\033[1m]\033[0m"}),
    [](const auto& info) { return std::string(info.param.name); });

// The real ticker and clock, with progress reported from another thread the
// way an upload does: the point is a clean run under the thread sanitizer.
TEST(SpinnerThreadsTest, ProgressFromAnotherThread) {
  ScopedNoColor env(std::nullopt);
  base::StringWriter w(true);
  Spinner s = Start(w, "Uploading 1.0 MB to https://z.example");
  std::atomic<bool> stop{false};
  std::jthread uploader([s, &stop] {
    for (int64_t n = 0; !stop.load(); n = (n + 4096) % (1 << 20)) {
      s.Progress(n, 1 << 20);
      std::this_thread::yield();
    }
  });
  std::jthread printer([s] {
    for (int i = 0; i < 50; ++i) {
      s.Println("line");
      s.Label("Uploading");
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  std::this_thread::sleep_for(milliseconds(350));
  printer.join();
  s.Done("Uploaded 1.0 MB in 0.4s");
  stop = true;
  uploader.join();
  std::string out = w.str();
  EXPECT_NE(out.find(kV + "] Uploading"), std::string::npos) << "frames drawn";
  EXPECT_EQ(lastLine(out), colored("\u283F") + " Uploaded 1.0 MB in 0.4s\n");
}

// A real pseudo-terminal: Start sees a terminal and animates; a pipe does not.
TEST(SpinnerDeviceTest, AnimatesOnAPseudoTerminalOnly) {
  ScopedNoColor env(std::nullopt);
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminals here";
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  {
    base::FdWriter w(slave);
    auto t = std::make_shared<ManualTicker>();
    SpinnerOptions o;
    o.ticker = t;
    Spinner s = Start(w, "Reading", o);
    t->AwaitReader();
    s.Done("Read");
  }
  // The pty hands data over asynchronously: read until the summary arrives.
  std::string got;
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  char buf[512];
  for (int tries = 0; got.find("Read\r\n") == std::string::npos && tries < 500; ++tries) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
    } else {
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  // The terminal turns the newline into CR LF.
  EXPECT_EQ(got, std::string(kClearLine) + colored("\u2819") + " Reading" + kClearLine + colored("\u283F") +
                     " Read\r\n");
  ::close(slave);
  ::close(master);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    base::FdWriter w(fds[1]);
    Spinner s = Start(w, "Reading");
    s.Done("Read");
  }
  ::close(fds[1]);
  got.clear();
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(got, "Reading\u2026\n[Z\u283FV] Read\n");
}

TEST(TickerTest, RealTickerTicksAndStops) {
  auto t = NewTicker(milliseconds(1));
  EXPECT_TRUE(t->Wait());
  EXPECT_TRUE(t->Wait());
  std::jthread stopper([&t] {
    std::this_thread::sleep_for(milliseconds(5));
    t->Stop();
  });
  while (t->Wait()) {
  }
  EXPECT_FALSE(t->Wait());
}

TEST(TickerTest, StopWakesALongWait) {
  auto t = NewTicker(std::chrono::hours(1));
  std::jthread stopper([&t] { t->Stop(); });
  EXPECT_FALSE(t->Wait());
}

}  // namespace
}  // namespace zv::ui
