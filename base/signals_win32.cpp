// How the router takes the console's control events on Windows.
//
// Ctrl-C and Ctrl-Break are the interrupt (SIGINT); closing the console,
// logging off and shutting down are the terminate (SIGTERM). The system calls
// the handler on a thread of its own; the handler only marks the signal
// pending and wakes the router's thread, which routes it. "Blocked" means the
// handler is installed but no router runs: the marks wait, and take the
// default effect (the process ends as Ctrl-C ends it) once unblocked.
//
// For the terminate events the system ends the process as soon as the handler
// returns, so the handler does not return: the program gets the time the
// system allows (seconds) to wind down and exit on its own.
//
// Order: as on the other systems, the signals pending at one look are a batch,
// SIGTERM first; a repeat of one already pending is dropped.
#include "base/signals_win32.h"
#include "base/signals.h"

#include <windows.h>

#include <mutex>
#include <string_view>
#include <thread>

namespace base {
namespace {

std::mutex gMu;
bool gPendingInt = false, gPendingTerm = false;
HANDLE gWake = nullptr;  // set while a router runs
bool gInstalled = false;

}  // namespace

BOOL WINAPI ConsoleControlHandler(DWORD type) {
  bool terminate = false;
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      terminate = true;
      break;
    default:
      return FALSE;
  }
  {
    std::lock_guard lock(gMu);
    (terminate ? gPendingTerm : gPendingInt) = true;
    if (gWake) ::SetEvent(gWake);
  }
  if (terminate) ::Sleep(INFINITE);
  return TRUE;
}

namespace {

// The pending batch, cleared: SIGTERM first.
int takePending(int out[2]) {
  std::lock_guard lock(gMu);
  int n = 0;
  if (gPendingTerm) out[n++] = SIGTERM;
  if (gPendingInt) out[n++] = SIGINT;
  gPendingTerm = gPendingInt = false;
  return n;
}

}  // namespace

Status BlockTerminationSignals() {
  std::lock_guard lock(gMu);
  if (gInstalled) return {};
  if (!::SetConsoleCtrlHandler(ConsoleControlHandler, TRUE))
    return errorf("SetConsoleCtrlHandler: error {}", ::GetLastError());
  gInstalled = true;
  return {};
}

void UnblockTerminationSignals() {
  bool pending = false;
  {
    std::lock_guard lock(gMu);
    if (!gInstalled) return;
    ::SetConsoleCtrlHandler(ConsoleControlHandler, FALSE);
    gInstalled = false;
    pending = gPendingInt || gPendingTerm;
    gPendingInt = gPendingTerm = false;
  }
  // What came while blocked has the effect it would have had.
  if (pending) ::ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

struct SignalRouter::Delivery {
  HANDLE wake = nullptr;  // auto-reset: set by the handler
  HANDLE stop = nullptr;  // manual-reset: set by stop()
  std::thread thread;

  void drain(const std::function<void(int)>& route) {
    int batch[2];
    for (int n; (n = takePending(batch)) > 0;)
      for (int i = 0; i < n; ++i) route(batch[i]);
  }
  ~Delivery() {
    if (wake) ::CloseHandle(wake);
    if (stop) ::CloseHandle(stop);
  }
};

SignalRouter::SignalRouter(std::function<void(int)> route)
    : route_(std::move(route)), delivery_(std::make_unique<Delivery>()) {
  (void)BlockTerminationSignals();
  Delivery& d = *delivery_;
  d.wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  d.stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!d.wake || !d.stop) return;  // stop() still restores the default effect
  {
    std::lock_guard lock(gMu);
    gWake = d.wake;
    // Pending from before the router: routed at once.
    if (gPendingInt || gPendingTerm) ::SetEvent(d.wake);
  }
  d.thread = std::thread([this, &d] {
    const HANDLE handles[] = {d.stop, d.wake};
    for (;;) {
      const DWORD w = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
      if (w != WAIT_OBJECT_0 + 1) break;
      d.drain(route_);
    }
    {
      std::lock_guard lock(gMu);
      gWake = nullptr;
    }
    // What came before the stop is still routed; later events wait.
    d.drain(route_);
  });
}

SignalRouter::~SignalRouter() { stop(); }

void SignalRouter::stop() {
  if (stopped_) return;
  stopped_ = true;
  Delivery& d = *delivery_;
  if (d.thread.joinable()) {
    ::SetEvent(d.stop);
    d.thread.join();
  }
  {
    std::lock_guard lock(gMu);
    gWake = nullptr;
  }
  UnblockTerminationSignals();
}

std::string SignalName(int signal) {
  // The signals the C runtime defines.
  struct Name {
    int signal;
    std::string_view name;
  };
  static constexpr Name kNames[] = {
      {SIGABRT, "ABRT"}, {SIGFPE, "FPE"},   {SIGILL, "ILL"},     {SIGINT, "INT"},
      {SIGSEGV, "SEGV"}, {SIGTERM, "TERM"}, {SIGBREAK, "BREAK"},
  };
  for (const Name& n : kNames)
    if (n.signal == signal) return std::string(n.name);
  return std::to_string(signal);
}

}  // namespace base
