// The router thread waits for SIGINT, SIGTERM and SIGUSR2. SIGUSR2, blocked
// like the others, is only ever sent by stop() to that one thread with
// pthread_kill: it is how the waiting thread learns to return, without a
// polling timeout that would delay every exit.
#include "base/signals.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>

namespace base {
namespace {

constexpr int kStopSignal = SIGUSR2;

sigset_t routedSet() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  return s;
}

}  // namespace

Status BlockTerminationSignals() {
  sigset_t s = routedSet();
  sigaddset(&s, kStopSignal);
  if (int rc = pthread_sigmask(SIG_BLOCK, &s, nullptr); rc != 0) return errorf("block signals: {}", std::strerror(rc));
  return {};
}

SignalRouter::SignalRouter(std::function<void(int)> route) : route_(std::move(route)) {
  // The mask is inherited by the new thread; make sure it holds even if the
  // caller skipped BlockTerminationSignals.
  (void)BlockTerminationSignals();
  thread_ = std::thread([this] {
    sigset_t s = routedSet();
    sigaddset(&s, kStopSignal);
    for (;;) {
      int sig = 0;
      if (int rc = sigwait(&s, &sig); rc != 0) {
        if (rc == EINTR) continue;
        return;
      }
      if (sig == kStopSignal) return;
      route_(sig);
    }
  });
}

SignalRouter::~SignalRouter() { stop(); }

void SignalRouter::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (thread_.joinable()) {
    pthread_kill(thread_.native_handle(), kStopSignal);
    thread_.join();
  }
  sigset_t s = routedSet();
  pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
}

}  // namespace base
