// Children on Windows: CreateProcessW with the program's path, a command line
// quoted for the C runtime's parser (no shell), an explicit Unicode
// environment block, and the standard streams on our pipes or NUL.
//
// Only the three stream handles reach the child (a handle list), so no other
// thread's pipe is inherited by accident. The child starts suspended and is
// put into a job object of its own before it runs: the job stands for the
// POSIX process group, so kill() ends whatever the child started too, and the
// job closes with kill-on-close, so nothing outlives the Child. The end of the
// child is its process handle becoming signalled, which the wait blocks on
// next to an event that the context's end sets.
//
// Batch files are refused: CreateProcessW would run them through cmd.exe,
// whose own parsing of the command line no quoting makes safe.
#include "base/child.h"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/command_line_win32.h"
#include "base/pipe.h"
#include "base/signals.h"
#include "base/text.h"
#include "base/wait.h"
#include "base/wide_win32.h"

namespace base {
namespace {

// ExitError's signal for a child ended by kill(), and the exit code it is given.
constexpr int kKilled = 9;
constexpr UINT kKilledExitCode = 0x4B494C4C;  // "KILL"

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }
  void reset() {
    if (h_) ::CloseHandle(h_);
    h_ = nullptr;
  }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// What Child keeps of the process on Windows, in its end-watch slot.
class ProcessWatch final : public Child::EndWatch {
 public:
  ProcessWatch(Handle process, Handle job) : process(std::move(process)), job(std::move(job)) {}
  int fd() const override { return -1; }
  void clear() override {}
  Handle process, job;
  bool killed = false;
};

ProcessWatch& watchOf(const std::unique_ptr<Child::EndWatch>& w) { return static_cast<ProcessWatch&>(*w); }

std::string lastError() { return errnoText(ErrnoFromWindows(::GetLastError())); }

// An event set when the context ends.
class DoneEvent {
 public:
  explicit DoneEvent(const Context& ctx) : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (event_.get()) reg_ = ctx.onDone([h = event_.get()] { ::SetEvent(h); });
  }
  ~DoneEvent() { reg_ = Registration(); }  // waits out a callback still running
  HANDLE get() const { return event_.get(); }

 private:
  Handle event_;
  Registration reg_;
};

// The child's end of a stream: our pipe end's handle made inheritable, or NUL.
HANDLE inheritable(int fd) {
  const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return h;
}

}  // namespace

Result<std::unique_ptr<Child>> Child::Start(const ChildCommand& cmd) {
  std::string path = LookPath(cmd.program);
  if (path.empty()) return errorf("exec: {}: executable file not found in $PATH", quote(cmd.program));
  if (IsBatchFile(path)) return BatchFileRefusal(cmd.program, path);

  auto fail = [&](std::string_view what, const std::string& reason) {
    return errorf("fork/exec {}: {}: {}", path, what, reason);
  };
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Handle null(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            &inherit, OPEN_EXISTING, 0, nullptr));
  if (!null.get()) return fail("open NUL", lastError());
  Fd inR, inW, outR, outW, errR, errW;
  if (cmd.pipeStdin)
    if (int e = OpenPipe(inR, inW)) return fail("pipe", errnoText(e));
  if (cmd.pipeStdout)
    if (int e = OpenPipe(outR, outW)) return fail("pipe", errnoText(e));
  if (cmd.pipeStderr)
    if (int e = OpenPipe(errR, errW)) return fail("pipe", errnoText(e));
  HANDLE streams[3] = {cmd.pipeStdin ? inheritable(inR.get()) : null.get(),
                       cmd.pipeStdout ? inheritable(outW.get()) : null.get(),
                       cmd.pipeStderr ? inheritable(errW.get()) : null.get()};
  // A handle list names each handle once.
  HANDLE listed[3];
  size_t nListed = 0;
  for (HANDLE h : streams)
    if (std::find(listed, listed + nListed, h) == listed + nListed) listed[nListed++] = h;

  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.get()) return fail("CreateJobObjectW", lastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return fail("SetInformationJobObject", lastError());

  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string attrStore(size, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrStore.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return fail("attributes", lastError());
  struct AttrsOwner {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrsOwner() { ::DeleteProcThreadAttributeList(a); }
  } attrsOwner{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, listed,
                                   nListed * sizeof(HANDLE), nullptr, nullptr))
    return fail("attributes", lastError());

  std::vector<std::string> argv{cmd.program};
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  std::wstring line = CommandLine(argv);
  std::wstring env = EnvironmentBlock(cmd.env);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = streams[0];
  si.StartupInfo.hStdOutput = streams[1];
  si.StartupInfo.hStdError = streams[2];
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(Widen(path).c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED,
                        env.data(), nullptr, &si.StartupInfo, &pi))
    return errorf("fork/exec {}: {}", path, lastError());
  Handle process(pi.hProcess), thread(pi.hThread);
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    const std::string reason = lastError();
    ::TerminateProcess(process.get(), kKilledExitCode);
    ::WaitForSingleObject(process.get(), INFINITE);
    return fail("AssignProcessToJobObject", reason);
  }
  ::ResumeThread(thread.get());
  inR.reset();
  outW.reset();
  errW.reset();

  std::unique_ptr<Child> c(new Child());
  c->pid_ = static_cast<int>(pi.dwProcessId);
  c->ended_ = std::make_unique<ProcessWatch>(std::move(process), std::move(job));
  c->in_ = std::move(inW);
  c->out_ = std::move(outR);
  c->err_ = std::move(errR);
  return c;
}

std::string ExitError::message() const {
  if (signal_ != 0) return fmt::format("signal: {}", signal_ == kKilled ? "killed" : SignalName(signal_));
  return fmt::format("exit status {}", code_);
}

void Child::setNonBlocking() {
  // Reads follow a wait that saw bytes or a hang-up, so they do not block.
}

void Child::kill() {
  if (!ended_ || reaped_) return;
  ProcessWatch& w = watchOf(ended_);
  w.killed = true;
  ::TerminateJobObject(w.job.get(), kKilledExitCode);
}

Child::~Child() {
  in_.reset();
  out_.reset();
  err_.reset();
  if (ended_ && !reaped_) {
    kill();
    ::WaitForSingleObject(watchOf(ended_).process.get(), INFINITE);
    reaped_ = true;
  }
  // Closing the job (kill-on-close) ends what the child left running.
}

Error Child::wait(const Context& ctx) {
  if (reaped_ || !ended_) return newError("wait: child already waited for");
  ProcessWatch& w = watchOf(ended_);
  DoneEvent done(ctx);
  if (!done.get()) return errorf("wait: CreateEventW: {}", lastError());
  Error waitErr;
  for (;;) {
    // The context first: once it has ended, so has the child, whatever it did.
    if (ctx.done()) {
      waitErr = ctx.err();
      kill();
      ::WaitForSingleObject(w.process.get(), INFINITE);
      break;
    }
    DWORD timeout = INFINITE;
    if (auto left = ctx.remaining())
      timeout = static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(*left).count() + 1);
    const HANDLE handles[] = {w.process.get(), done.get()};
    const DWORD r = ::WaitForMultipleObjects(2, handles, FALSE, timeout);
    if (r == WAIT_OBJECT_0) break;
    if (r == WAIT_FAILED) return errorf("wait: {}", lastError());
  }
  reaped_ = true;
  DWORD code = 0;
  const bool haveCode = ::GetExitCodeProcess(w.process.get(), &code);
  // Whatever the child left running in its job goes with it.
  ::TerminateJobObject(w.job.get(), kKilledExitCode);
  if (waitErr) return waitErr;
  if (!haveCode) return errorf("wait: {}", lastError());
  if (code == 0) return {};
  if (w.killed && code == kKilledExitCode) return makeError<ExitError>(-1, kKilled);
  return makeError<ExitError>(static_cast<int>(code), 0);
}

Error RunChild(const Context& ctx, ChildCommand cmd, std::string_view input, RunOutput& output, size_t limit,
               PastLimit past) {
  cmd.pipeStdin = true;
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<Child> child, Child::Start(cmd));
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<FdWaiter> waiter, FdWaiter::Make(ctx));
  // A pipe's free space cannot be waited for: the input goes in from a thread
  // of its own, which a killed child (a broken pipe) or the end of input ends.
  Fd in(child->stdinFd() >= 0 ? ::_dup(child->stdinFd()) : -1);
  child->closeStdin();
  std::thread writer([&in, input] {
    std::string_view rest = input;
    while (!rest.empty() && in.get() >= 0) {
      const unsigned chunk = static_cast<unsigned>(std::min<size_t>(rest.size(), 1 << 16));
      const int n = ::_write(in.get(), rest.data(), chunk);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    in.reset();
  });
  struct Joiner {
    std::unique_ptr<Child>& child;
    std::thread& t;
    ~Joiner() {
      if (!t.joinable()) return;
      child->kill();  // a writer blocked on a full pipe ends with the child
      t.join();
    }
  } joiner{child, writer};

  char buf[16384];
  bool over = false;
  auto drain = [&](int fd, std::string& into) -> bool {  // false at the end
    const int n = ::_read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    const size_t keep = std::min(static_cast<size_t>(n), limit - std::min(limit, into.size()));
    into.append(buf, keep);
    // A child that never stops printing would otherwise keep this loop busy for ever.
    if (keep < static_cast<size_t>(n) && past == PastLimit::kKill) over = true;
    return true;
  };
  while (child->stdoutFd() >= 0 || child->stderrFd() >= 0) {
    if (ctx.done() || over) break;
    WaitItem items[2];
    size_t n = 0;
    int iOut = -1, iErr = -1;
    if (child->stdoutFd() >= 0) {
      iOut = static_cast<int>(n);
      items[n++] = {child->stdoutFd()};
    }
    if (child->stderrFd() >= 0) {
      iErr = static_cast<int>(n);
      items[n++] = {child->stderrFd()};
    }
    if (Error err = waiter->wait({items, n})) {
      if (ctx.done()) break;  // the wait below kills the child and returns ctx.err()
      child->kill();
      return err;
    }
    if (iOut >= 0 && items[iOut].ready && !drain(child->stdoutFd(), output.out)) child->closeStdout();
    if (iErr >= 0 && items[iErr].ready && !drain(child->stderrFd(), output.err)) child->closeStderr();
  }
  child->closeStdout();
  child->closeStderr();
  if (over && !ctx.done()) {
    child->kill();
    (void)child->wait(ctx);
    writer.join();
    return ErrOutputLimit;
  }
  Error result = child->wait(ctx);
  writer.join();
  return result;
}

}  // namespace base
