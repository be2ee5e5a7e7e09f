#include "cli/prompt.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/terminal.h"
#include "cli/root.h"

namespace zv::cli {
namespace {

// A reader that hands out its data in chunks, then fails or ends.
class ChunkReader final : public base::Reader {
 public:
  ChunkReader(std::vector<std::string> chunks, base::Error end) : chunks_(std::move(chunks)), end_(std::move(end)) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    if (i_ == chunks_.size()) {
      if (end_) return end_;
      return size_t{0};
    }
    std::string& c = chunks_[i_];
    size_t k = std::min(n, c.size());
    std::memcpy(buf, c.data(), k);
    c.erase(0, k);
    if (c.empty()) ++i_;
    return k;
  }

 private:
  std::vector<std::string> chunks_;
  size_t i_ = 0;
  base::Error end_;
};

class PromptTest : public testing::Test {
 protected:
  void SetUp() override { resetAnswerReader(), settings_.yes = false; }
  void TearDown() override { resetAnswerReader(), settings_.yes = false; }

  Command& cmdWith(base::Reader& in) {
    cmd_ = std::make_unique<Command>("zv", "");
    cmd_->SetIO({&in, &out_, &out_});
    return *cmd_;
  }
  base::StringWriter out_;
  Settings settings_;
  std::unique_ptr<Command> cmd_;
};

TEST_F(PromptTest, ConfirmAnswers) {
  struct Case {
    const char* input;
    bool yes;
  } cases[] = {{"Y\n", true},   {"yes\n", true}, {"YES\n", true}, {"\n", true}, {"  y \r\n", true},
               {"n\n", false},  {"no\n", false}, {"yep\n", false}, {"1\n", false}, {"y", true},
               // Unicode white space around the answer is removed.
               {"\u00a0y\u3000\n", true}, {"\u0085YES\u2000\n", true}, {"\u2003\u200a\n", true},
               {"\u00a0n\u00a0\n", false}, {"y\u00a0es\n", false}};
  for (const auto& c : cases) {
    resetAnswerReader();
    out_.clear();
    base::StringReader in(c.input);
    auto got = confirm(cmdWith(in), settings_, "Create application \"web\"?");
    ASSERT_TRUE(got.ok()) << c.input;
    EXPECT_EQ(*got, c.yes) << c.input;
    EXPECT_EQ(out_.str(), "Create application \"web\"? [Y/n] ");
  }
}

TEST_F(PromptTest, YesAnswersWithoutAsking) {
  settings_.yes = true;
  base::StringReader in("");
  auto got = confirm(cmdWith(in), settings_, "Q?");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(*got);
  EXPECT_EQ(out_.str(), "");
  auto two = choose(*cmd_, settings_, "Pick", {"a", "b"});
  ASSERT_FALSE(two.ok());
  EXPECT_TRUE(base::is(two.error(), ErrNoAnswer));
  auto one = choose(*cmd_, settings_, "Pick", {"only"});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, "only");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(PromptTest, ChoosePrintsAndPicks) {
  base::StringReader in("2\n");
  auto got = choose(cmdWith(in), settings_, "Which organization?", {"acme", "beta", "corp"});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "beta");
  EXPECT_EQ(out_.str(), "Which organization?\n  1) acme\n  2) beta\n  3) corp\nChoose 1-3: ");
}

TEST_F(PromptTest, ChooseAnswers) {
  struct Case {
    const char* input;
    const char* want;  // option, or the error message
    bool ok;
  } cases[] = {
      {"+2\n", "beta", true},
      {"02\n", "beta", true},
      {" 3 \n", "corp", true},
      {"4\n", "\"4\" is not one of 1-3", false},
      {"0\n", "\"0\" is not one of 1-3", false},
      {"two\n", "\"two\" is not one of 1-3", false},
      {"\n", "\"\" is not one of 1-3", false},
      {"-1\n", "\"-1\" is not one of 1-3", false},
      {"99999999999999999999999\n", "\"99999999999999999999999\" is not one of 1-3", false},
      {"1 2\n", "\"1 2\" is not one of 1-3", false},
      {"\u00a02\u3000\n", "beta", true},
      {"\u2000\u20093\u0085\n", "corp", true},
      {"1\u00a02\n", "\"1\\u00a02\" is not one of 1-3", false},
  };
  for (const auto& c : cases) {
    resetAnswerReader();
    base::StringReader in(c.input);
    auto got = choose(cmdWith(in), settings_, "T", {"acme", "beta", "corp"});
    EXPECT_EQ(got.ok(), c.ok) << c.input;
    EXPECT_EQ(got.ok() ? *got : got.error().message(), c.want) << c.input;
  }
}

TEST_F(PromptTest, TwoAnswersInOneWriteReachBothQuestions) {
  ChunkReader in({"2\nn\n"}, {});
  auto org = choose(cmdWith(in), settings_, "Org", {"a", "b"});
  ASSERT_TRUE(org.ok());
  EXPECT_EQ(*org, "b");
  auto ok = confirm(*cmd_, settings_, "Go?");
  ASSERT_TRUE(ok.ok());
  EXPECT_FALSE(*ok);
}

TEST_F(PromptTest, EmptyInputIsNoAnswer) {
  base::StringReader in("");
  auto c = confirm(cmdWith(in), settings_, "Go?");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), ErrNoAnswer);
  auto h = noAnswer(c.error(), "create \"web\" first, or pass --yes to create it automatically");
  EXPECT_EQ(h.message(), "no answer available (stdin is empty or closed) \u2014 create \"web\" first, or pass --yes to "
                         "create it automatically");
  EXPECT_TRUE(base::is(h, ErrNoAnswer));
  auto other = base::newError("other");
  EXPECT_EQ(noAnswer(other, "hint"), other);
  auto ch = choose(*cmd_, settings_, "T", {"a", "b"});
  ASSERT_FALSE(ch.ok());
  EXPECT_EQ(ch.error(), ErrNoAnswer);
}

TEST_F(PromptTest, ReadErrorsComeBackUnchanged) {
  auto broken = base::newError("read: input/output error");
  ChunkReader failing({}, broken);
  auto got = readLine(cmdWith(failing));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), broken);
  resetAnswerReader();
  ChunkReader partial({"abc"}, broken);  // text that came with an error is kept
  auto text = readLine(cmdWith(partial));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "abc");
}

TEST_F(PromptTest, LongLinesAndBigBuffers) {
  std::string longLine(10000, 'x');
  base::StringReader in(longLine + "\nnext\n");
  EXPECT_EQ(readLine(cmdWith(in)).value(), longLine);
  EXPECT_EQ(readLine(*cmd_).value(), "next");
  // An input that already is a big enough buffered reader is used as it is.
  base::StringReader raw("a\n");
  BufferedReader big(raw, 8192);
  EXPECT_EQ(&answerReader(cmdWith(big)), &big);
  BufferedReader small(raw, 16);
  EXPECT_NE(&answerReader(cmdWith(small)), &small);
}

// Nobody answers and the input stays open: a cancel must end the wait. The
// late line only arrives to stop a reader that ignored the cancel.
TEST_F(PromptTest, CancelEndsAWaitOnAnOpenInput) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  base::FdReader in(p[0]);
  BufferedReader r(in);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    (void)!::write(p[1], "y\n", 2);
  });
  std::string line;
  base::Error err = r.readLine(line, ctx);
  t.join();
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_TRUE(err && base::is(err, ctx.err())) << (err ? err.message() : "no error, line " + line);
}

// A deadline ends the wait when it strikes, not at the next look of a poll
// loop (which looked every 100 ms).
TEST_F(PromptTest, ADeadlineEndsTheWaitWhenItStrikes) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  base::FdReader in(p[0]);
  BufferedReader r(in);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context(), std::chrono::milliseconds(20));
  std::string line;
  auto start = std::chrono::steady_clock::now();
  base::Error err = r.readLine(line, ctx);
  auto took = std::chrono::steady_clock::now() - start;
  cancel();
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_TRUE(err && base::is(err, base::DeadlineExceeded)) << (err ? err.message() : "no error");
  EXPECT_LT(took, std::chrono::milliseconds(90));
}

}  // namespace
}  // namespace zv::cli
