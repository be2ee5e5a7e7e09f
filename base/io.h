// Streams commands read from and write to. Commands never touch std::cout: they
// get a Streams, so tests can run them in memory and still say "terminal or not".
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/result.h"

namespace base {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  [[nodiscard]] virtual Status write(std::string_view data) = 0;
  // True when the sink is a console (terminal).
  virtual bool isTerminal() const { return false; }
  // The operating-system descriptor behind the sink, or -1.
  virtual int fd() const { return -1; }
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes; 0 at end of input.
  [[nodiscard]] virtual Result<size_t> read(char* buf, size_t n) = 0;
  virtual bool isTerminal() const { return false; }
  virtual int fd() const { return -1; }
};

// Formats and writes; the result is the write's.
template <class... Args>
Status print(Writer& w, fmt::format_string<Args...> f, Args&&... args) {
  return w.write(fmt::format(f, std::forward<Args>(args)...));
}

// The process's standard streams as descriptors.
inline constexpr int kStdinFd = 0;
inline constexpr int kStdoutFd = 1;
inline constexpr int kStderrFd = 2;

// A descriptor, not owned. Terminal-ness is read once, at construction.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd);
  Status write(std::string_view data) override;
  bool isTerminal() const override { return tty_; }
  int fd() const override { return fd_; }

 private:
  int fd_;
  bool tty_;
#ifdef _WIN32
  std::string carry_;  // a UTF-8 sequence cut by the end of a write, for the console
#endif
};

class FdReader final : public Reader {
 public:
  explicit FdReader(int fd);
  Result<size_t> read(char* buf, size_t n) override;
  bool isTerminal() const override { return tty_; }
  int fd() const override { return fd_; }

 private:
  int fd_;
  bool tty_;
#ifdef _WIN32
  std::string pending_;  // console input already converted to UTF-8, not yet read
#endif
};

// In-memory sink for tests; may claim to be a terminal. Thread-safe.
class StringWriter final : public Writer {
 public:
  explicit StringWriter(bool terminal = false) : tty_(terminal) {}
  Status write(std::string_view data) override;
  bool isTerminal() const override { return tty_; }
  std::string str() const;
  void clear();

 private:
  bool tty_;
  mutable std::mutex mu_;
  std::string buf_;  // guarded by mu_
};

// In-memory source for tests.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data, bool terminal = false) : data_(std::move(data)), tty_(terminal) {}
  Result<size_t> read(char* buf, size_t n) override;
  bool isTerminal() const override { return tty_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool tty_;
};

// The three streams a command is given.
struct Streams {
  Reader* in;
  Writer* out;
  Writer* err;
};

}  // namespace base
