// Test helpers for driving programs as child processes: run one to completion
// with arguments, environment, stdin data and a time limit, or start one (on
// pipes or under a pseudo-terminal) and talk to it while it runs.
//
//   auto r = zvtest::RunProgram(ZV_BINARY, {"--version"});
//   EXPECT_EQ(r.status, 0);  EXPECT_EQ(r.out, "zv version ...\n");
//
//   auto r2 = zvtest::RunProgram(ZV_BINARY, zvtest::RunOptions()
//                 .withArgs({"deploy"}).withEnv("ZV_TOKEN", "t").withStdin("y\n"));
//
//   auto pty = zvtest::PtyChild::Start(ZV_BINARY, zvtest::RunOptions().withArgs({"login"}));
//   ASSERT_TRUE(pty->waitForOutput("Token: ", 5s));
//   pty->send("secret\n");
//   auto r = pty->wait(10s);
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zvtest {

using namespace std::chrono_literals;

struct RunOptions {
  std::vector<std::string> args;  // without the program itself
  // Variables to set (or override) in the child's environment.
  std::map<std::string, std::string> env;
  // Variables to remove from the child's environment.
  std::vector<std::string> unsetEnv;
  // Start from an empty environment instead of this process's (env still applies).
  bool clearEnv = false;
  // Written to the child's stdin, which is then closed (pipes only).
  std::string stdinData;
  // Keep stdin open after stdinData until closeStdin() (pipes only).
  bool keepStdinOpen = false;
  // Working directory of the child; empty: this process's.
  std::string cwd;
  // The child is killed (SIGKILL) when it runs longer; wait() reports timedOut.
  std::chrono::milliseconds timeout = 60s;

  // Chainable setters (designated initializers trip -Wmissing-field-initializers).
  RunOptions& withArgs(std::vector<std::string> a) { args = std::move(a); return *this; }
  RunOptions& withEnv(const std::string& k, const std::string& v) { env[k] = v; return *this; }
  RunOptions& withoutEnv(const std::string& k) { unsetEnv.push_back(k); return *this; }
  RunOptions& withClearEnv() { clearEnv = true; return *this; }
  RunOptions& withStdin(std::string data) { stdinData = std::move(data); return *this; }
  RunOptions& withOpenStdin() { keepStdinOpen = true; return *this; }
  RunOptions& withCwd(std::string dir) { cwd = std::move(dir); return *this; }
  RunOptions& withTimeout(std::chrono::milliseconds t) { timeout = t; return *this; }
};

struct RunResult {
  int status = -1;      // exit status, or 128+signal when killed by a signal
  bool signaled = false;
  int signal = 0;       // the signal that ended it, when signaled
  bool timedOut = false;
  std::string out;      // everything written to stdout (under a pty: the terminal)
  std::string err;      // everything written to stderr (empty under a pty)
  std::string startError;  // non-empty when the child could not be started
};

// A running child on pipes. Output is collected by a background thread.
class Child {
 public:
  // Starts program; never null (a failed start shows in wait().startError).
  static std::unique_ptr<Child> Start(const std::string& program, RunOptions opts);
  virtual ~Child();

  int pid() const;
  // Sends a signal to the child.
  void signal(int sig);
  // Appends bytes to the child's stdin (only with keepStdinOpen).
  void send(const std::string& data);
  void closeStdin();
  // Waits until stdout (or stderr) so far contains text; false on timeout or exit.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds limit = 10s);
  bool waitForError(const std::string& text, std::chrono::milliseconds limit = 10s);
  std::string out() const;
  std::string err() const;
  // Waits for the child to end (at most the time left of opts.timeout, then
  // kills it); idempotent.
  RunResult wait();

  struct Impl;

 protected:
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs program to completion. (Not named Run: that is a member of testing::Test.)
RunResult RunProgram(const std::string& program, RunOptions opts);
RunResult RunProgram(const std::string& program, std::vector<std::string> args = {});

// A child whose stdin, stdout and stderr are one pseudo-terminal.
class PtyChild {
 public:
  static std::unique_ptr<PtyChild> Start(const std::string& program, RunOptions opts,
                                         unsigned short rows = 24, unsigned short cols = 80);
  ~PtyChild();

  int pid() const;
  void signal(int sig);
  // Types data at the terminal (the line discipline applies: "\n" ends a line,
  // "\x03" is Ctrl-C and reaches the child as SIGINT).
  void send(const std::string& data);
  // Waits until what the child wrote so far contains text.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds limit = 10s);
  std::string output() const;
  RunResult wait();

  struct Impl;

 private:
  explicit PtyChild(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A fresh directory under the system's temporary directory, removed with its
// contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/rel
  std::string join(const std::string& rel) const;
  // Writes content to path()/rel, creating parent directories; returns the full path.
  std::string write(const std::string& rel, const std::string& content, int mode = 0644) const;
  // Creates path()/rel and its parents; returns the full path.
  std::string mkdir(const std::string& rel) const;
  // Reads a file (absolute, or relative to path()); nullopt when unreadable.
  std::optional<std::string> read(const std::string& rel) const;

 private:
  std::string path_;
};

// Sets or unsets an environment variable for one scope of this process.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Changes this process's working directory for one scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::string old_;
};

}  // namespace zvtest
