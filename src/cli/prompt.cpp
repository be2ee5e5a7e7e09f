#include "cli/prompt.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/terminal.h"
#include "base/text.h"
#include "base/wait.h"
#include "cli/root.h"

namespace zv::cli {

const base::Error ErrNoAnswer = base::newError("no answer available (stdin is empty or closed)");

base::Error BufferedReader::fill(const base::Context* ctx) {
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // A cancelled command must not stay blocked on a question nobody answers.
  if (ctx && in_.fd() >= 0) ZV_TRY(base::WaitReadable(*ctx, in_.fd()));
  auto n = in_.read(buf_.data() + end_, buf_.size() - end_);
  if (!n.ok()) return n.error();
  if (*n == 0) return base::ErrEndOfInput;
  end_ += *n;
  return {};
}

base::Result<size_t> BufferedReader::read(char* buf, size_t n) {
  if (start_ == end_) {
    start_ = end_ = 0;
    if (n >= buf_.size()) return in_.read(buf, n);
    if (auto err = fill()) {
      if (err == base::ErrEndOfInput) return size_t{0};
      return err;
    }
  }
  size_t k = std::min(n, end_ - start_);
  std::memcpy(buf, buf_.data() + start_, k);
  start_ += k;
  return k;
}

base::Error BufferedReader::readLine(std::string& out) { return readLineWith(out, nullptr); }

base::Error BufferedReader::readLine(std::string& out, const base::Context& ctx) {
  return readLineWith(out, &ctx);
}

base::Error BufferedReader::readLineWith(std::string& out, const base::Context* ctx) {
  for (;;) {
    const char* begin = buf_.data() + start_;
    const char* nl = static_cast<const char*>(std::memchr(begin, '\n', end_ - start_));
    if (nl) {
      out.append(begin, nl + 1);
      start_ += static_cast<size_t>(nl + 1 - begin);
      return {};
    }
    out.append(begin, end_ - start_);
    start_ = end_ = 0;
    if (auto err = fill(ctx)) return err;
  }
}

namespace {

std::mutex readerMu;
std::unique_ptr<BufferedReader> sharedReader;  // guarded by readerMu

// A decimal integer: an optional sign, then digits, nothing else. Values
// below 1 or too large to matter come back as 0.
std::optional<uint64_t> parseChoice(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n > UINT32_MAX ? n : n * 10 + static_cast<uint64_t>(c - '0');
  }
  return neg ? 0 : n;
}

}  // namespace

BufferedReader& answerReader(const Command& cmd) {
  std::lock_guard<std::mutex> l(readerMu);
  base::Reader* in = cmd.IO().in;
  if (auto* br = dynamic_cast<BufferedReader*>(in); br && br->bufferSize() >= 4096) return *br;
  if (!sharedReader) sharedReader = std::make_unique<BufferedReader>(*in, 4096);
  return *sharedReader;
}

void resetAnswerReader() {
  std::lock_guard<std::mutex> l(readerMu);
  sharedReader.reset();
}

static base::Result<std::string> readLineFrom(BufferedReader& r, const base::Context* ctx) {
  std::string line;
  base::Error err = ctx ? r.readLine(line, *ctx) : r.readLine(line);
  if (!line.empty() || !err) return std::string(base::TrimSpace(line));
  if (err == base::ErrEndOfInput) return ErrNoAnswer;
  return err;
}

base::Result<std::string> readLineFrom(BufferedReader& r) { return readLineFrom(r, nullptr); }

base::Result<std::string> readLineFrom(BufferedReader& r, const base::Context& ctx) {
  return readLineFrom(r, &ctx);
}

base::Result<std::string> readLine(const Command& cmd) {
  return readLineFrom(answerReader(cmd), &cmd.Context());
}

base::Result<bool> confirm(const Command& cmd, const Settings& settings, const std::string& question) {
  if (settings.yes) return true;
  // A run that answers in JSON is driven by a program: nothing is asked.
  if (settings.json->on) return ErrNoAnswer;
  ZV_TRY(base::print(*cmd.IO().out, "{} [Y/n] ", question));
  ZV_ASSIGN_OR_RETURN(std::string answer, readLine(cmd));
  answer = base::ToLower(answer);
  return answer.empty() || answer == "y" || answer == "yes";
}

base::Result<std::string> choose(const Command& cmd, const Settings& settings, const std::string& title,
                                 const std::vector<std::string>& options) {
  if (options.size() == 1) return options[0];
  if (settings.yes || settings.json->on) return ErrNoAnswer;
  std::string text = title + "\n";
  for (size_t i = 0; i < options.size(); ++i) text += fmt::format("  {}) {}\n", i + 1, options[i]);
  text += fmt::format("Choose 1-{}: ", options.size());
  ZV_TRY(cmd.IO().out->write(text));
  auto answer = readLine(cmd);
  if (!answer.ok()) return answer.error();
  if (auto n = parseChoice(*answer); n && *n >= 1 && *n <= options.size()) return options[*n - 1];
  return base::errorf("{} is not one of 1-{}", base::quote(*answer), options.size());
}

base::Error noAnswer(const base::Error& err, const std::string& hint) {
  if (!base::is(err, ErrNoAnswer)) return err;
  return base::wrapf(err, "{} \u2014 {}", err.message(), hint);
}

}  // namespace zv::cli
