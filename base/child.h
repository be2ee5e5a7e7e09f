// Child programs that are waited for: started from an argument vector (never a
// shell) with an environment given explicitly, their standard streams on pipes
// or /dev/null, and killed as soon as the caller's context ends.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/result.h"

namespace base {

// The path exec would run for program: itself when it holds a "/", else the
// first executable regular file of that name in a directory of $PATH; "" when none.
std::string LookPath(const std::string& program);

// This process's environment as NAME=value entries, for ChildCommand::env, without
// the variables named in without.
std::vector<std::string> Environ(const std::vector<std::string>& without = {});

struct ChildCommand {
  std::string program;            // looked up with LookPath
  std::vector<std::string> args;  // after the program's own name
  std::vector<std::string> env;   // the child's whole environment, NAME=value
  bool pipeStdin = false;         // otherwise /dev/null
  bool pipeStdout = false;
  bool pipeStderr = false;
};

// A child that ended unsuccessfully: "exit status N" or "signal: NAME".
class ExitError final : public ErrorNode {
 public:
  ExitError(int code, int signal) : code_(code), signal_(signal) {}
  std::string message() const override;
  int code() const { return code_; }      // -1 when ended by a signal
  int signal() const { return signal_; }  // 0 when it exited

 private:
  int code_;
  int signal_;
};

// A running child in a process group of its own. Destroying it kills the group
// and reaps the child if wait() has not.
class Child {
 public:
  // Fails "exec: %q: executable file not found in $PATH" when the program is not
  // found, "fork/exec <path>: <reason>" when it cannot be started.
  [[nodiscard]] static Result<std::unique_ptr<Child>> Start(const ChildCommand& cmd);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Our ends of the pipes asked for (-1 otherwise); close them with closeStdin() etc.
  int stdinFd() const { return in_.get(); }
  int stdoutFd() const { return out_.get(); }
  int stderrFd() const { return err_.get(); }
  void closeStdin() { in_.reset(); }
  void closeStdout() { out_.reset(); }
  void closeStderr() { err_.reset(); }
  // Makes reads and writes on our ends return at once (EAGAIN) instead of
  // blocking, for a loop that waits on them with a FdWaiter.
  void setNonBlocking();

  // Kills the child's process group (SIGKILL).
  void kill();
  // Waits for the child to end: null for exit status 0, an ExitError otherwise.
  // When ctx ends first the child is killed, reaped, and ctx.err() returned.
  [[nodiscard]] Error wait(const Context& ctx);

  int pid() const { return pid_; }

  // How the end of a child is seen; each system's file defines one.
  class EndWatch {
   public:
    virtual ~EndWatch() = default;
    // Readable once the child may have ended (waitpid tells).
    virtual int fd() const = 0;
    // Unreadable again until the next such moment.
    virtual void clear() = 0;
  };

 private:
  Child() = default;
  // Starts watching the end of the child pid; the failure reads "<call>: <reason>".
  [[nodiscard]] static Result<std::unique_ptr<EndWatch>> WatchEnd(int pid);

  int pid_ = -1;
  bool reaped_ = false;
  std::unique_ptr<EndWatch> ended_;  // from WatchEnd
  Fd in_, out_, err_;
};

// What RunChild captured: at most the limit of each stream.
struct RunOutput {
  std::string out;
  std::string err;
};

// What RunChild does with a stream's output past its limit.
enum class PastLimit {
  kDrop,  // read and dropped while the child runs on
  kKill,  // the child (and its group) is killed and the run fails with ErrOutputLimit
};

// "output over the limit": a child killed for printing more than it was let.
extern const Error ErrOutputLimit;

// Starts cmd, writes input to its standard input (a pipe, then closed), reads
// the piped outputs into output while it runs and waits for it; killed when ctx
// ends (then ctx.err()). The error is Start's, ctx's, the ExitError, or
// ErrOutputLimit (with PastLimit::kKill).
[[nodiscard]] Error RunChild(const Context& ctx, ChildCommand cmd, std::string_view input, RunOutput& output,
                             size_t limit = 1 << 20, PastLimit past = PastLimit::kDrop);

}  // namespace base
