// Signal delivery without work in signal handlers: the interrupt and terminate
// signals are blocked in every thread (block them before the first thread
// starts, so every thread inherits the mask) and one thread takes them and
// hands each to a routing function.
#pragma once

#include <csignal>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace base {

// The signals routed: SIGINT, SIGTERM, and SIGHUP and SIGQUIT, which end a run
// as SIGTERM does (a closed terminal must not kill zv mid-deploy).
//
// Blocks them in the calling thread (and so in every thread it
// starts later). Call it first thing in main.
[[nodiscard]] Status BlockTerminationSignals();
// Undoes that in the calling thread: from here on they have their default effect.
void UnblockTerminationSignals();

// Owns the thread that waits for the routed signals and calls route(signal) for
// each one, on that thread. The kernel keeps at most one pending instance of
// each signal, so a signal that arrives while an equal one still waits is
// dropped, and route never makes delivery wait on anything but itself.
// Signals come in order of arrival; two that were already pending together
// come the terminating ones (all but SIGINT) first (their order is lost, see signals_linux.cpp and
// signals_posix.cpp).
class SignalRouter {
 public:
  explicit SignalRouter(std::function<void(int)> route);
  ~SignalRouter();  // stop()
  SignalRouter(const SignalRouter&) = delete;
  SignalRouter& operator=(const SignalRouter&) = delete;

  // Ends delivery: joins the thread, then unblocks the routed signals in the
  // calling thread so that from here on a signal has its default effect.
  // Idempotent.
  void stop();

 private:
  struct Delivery;  // the system's side: how signals are taken, the thread
  std::function<void(int)> route_;
  std::unique_ptr<Delivery> delivery_;
  bool stopped_ = false;
};

// The signal's short name ("TERM", "HUP"), or its number when it has none.
std::string SignalName(int signal);

}  // namespace base
