// Prompts: a yes/no confirmation and a numbered choice, asked on the command's
// standard output and answered on its standard input through one shared
// buffered reader, so answers piped in together reach the questions in order.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "cli/command.h"

namespace zv::cli {

struct Settings;

// "no answer available (stdin is empty or closed)", compared by identity.
extern const base::Error ErrNoAnswer;

// A reader with a buffer of its own, reading whole lines.
class BufferedReader final : public base::Reader {
 public:
  explicit BufferedReader(base::Reader& in, size_t size = 4096) : in_(in), buf_(size) {}
  base::Result<size_t> read(char* buf, size_t n) override;
  bool isTerminal() const override { return in_.isTerminal(); }
  int fd() const override { return in_.fd(); }
  size_t bufferSize() const { return buf_.size(); }
  // Appends bytes up to and including the next line feed. Returns the read
  // error (or ErrEndOfInput at the end) that stopped it short, if any.
  base::Error readLine(std::string& out);
  // The same, but a wait on a descriptor ends with ctx's error once ctx is done.
  base::Error readLine(std::string& out, const base::Context& ctx);

 private:
  base::Error fill(const base::Context* ctx = nullptr);
  base::Error readLineWith(std::string& out, const base::Context* ctx);
  base::Reader& in_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
};

// The shared answer reader over cmd's standard input, created on first use.
BufferedReader& answerReader(const Command& cmd);
// Drops the shared reader (building the root command does this).
void resetAnswerReader();

// One answer line with surrounding white space removed; ErrNoAnswer when the
// input ended before anything was read.
[[nodiscard]] base::Result<std::string> readLineFrom(BufferedReader& r);
// The same, but a wait for input ends with ctx's error once ctx is done.
[[nodiscard]] base::Result<std::string> readLineFrom(BufferedReader& r, const base::Context& ctx);
[[nodiscard]] base::Result<std::string> readLine(const Command& cmd);

// "%s [Y/n] "; empty, "y" and "yes" (any case) are yes. --yes (settings.yes) answers yes;
// under --json, without --yes, there is no answer.
[[nodiscard]] base::Result<bool> confirm(const Command& cmd, const Settings& settings,
                                         const std::string& question);

// A numbered choice; returns the chosen option itself. With --yes or --json there is no answer.
[[nodiscard]] base::Result<std::string> choose(const Command& cmd, const Settings& settings,
                                               const std::string& title,
                                               const std::vector<std::string>& options);

// "%w — %s" around a no-answer error; every other error unchanged.
base::Error noAnswer(const base::Error& err, const std::string& hint);

}  // namespace zv::cli
