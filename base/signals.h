// Signal delivery without signal handlers: the interrupt and terminate signals
// are blocked in every thread (block them before the first thread starts, so
// every thread inherits the mask) and one thread takes them from a signalfd
// and hands each to a routing function.
#pragma once

#include <csignal>
#include <functional>
#include <thread>

#include "base/fs.h"
#include "base/result.h"

namespace base {

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it
// starts later). Call it first thing in main.
[[nodiscard]] Status BlockTerminationSignals();

// Owns the thread that waits for SIGINT/SIGTERM and calls route(signal) for
// each one, on that thread. The kernel keeps at most one pending instance of
// each signal, so a signal that arrives while an equal one still waits is
// dropped, and route never makes delivery wait on anything but itself.
// Signals come in order of arrival; two that were already pending together
// come SIGTERM first (their order is lost, see signals.cpp).
class SignalRouter {
 public:
  explicit SignalRouter(std::function<void(int)> route);
  ~SignalRouter();  // stop()
  SignalRouter(const SignalRouter&) = delete;
  SignalRouter& operator=(const SignalRouter&) = delete;

  // Ends delivery: joins the thread, then unblocks SIGINT/SIGTERM in the
  // calling thread so that from here on a signal has its default effect.
  // Idempotent.
  void stop();

 private:
  std::function<void(int)> route_;
  Fd signals_;  // signalfd of SIGINT and SIGTERM
  Fd stop_;     // eventfd: readable once stop() begins
  std::thread thread_;
  bool stopped_ = false;
};

// While it lives, a write to a pipe without a reader fails with EPIPE in the
// calling thread instead of ending the process with SIGPIPE: the signal is
// blocked in this thread, and one raised meanwhile is taken before the mask
// is restored. For writes whose failure the caller must still act on.
class SigpipeDeferred {
 public:
  SigpipeDeferred();
  ~SigpipeDeferred();
  SigpipeDeferred(const SigpipeDeferred&) = delete;
  SigpipeDeferred& operator=(const SigpipeDeferred&) = delete;

 private:
  sigset_t old_;
  bool wasPending_ = false;
};

}  // namespace base
