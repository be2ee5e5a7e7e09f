// How the router takes signals, and in what order it hands them on.
//
// One thread reads SIGINT and SIGTERM from a signalfd (they stay blocked in
// every thread, so the kernel keeps them pending for it) and waits on a
// private eventfd beside it: stop() writes the eventfd, so no signal is
// needed to end the routing and an outside one (SIGUSR2 included) keeps its
// default effect.
//
// Order: only the first cause counts, so the first signal to arrive must be
// routed first. A signal that arrives alone is read alone, in arrival order.
// But the kernel keeps pending standard signals as a set, not a queue: once
// both are pending at one look (sent back to back, before the thread could
// run) their order is gone, and sigwait or a signalfd read hands out the
// lower number first, turning SIGTERM followed at once by SIGINT into an
// interrupt. Such a batch is routed SIGTERM first instead: a terminate
// request chased by an interrupt is reported as terminated. The reverse
// (SIGINT chased by SIGTERM within the same instant) is then reported as
// terminated too; no user-space reader can tell the two apart, and taking
// each signal on a thread of its own only turns the outcome into a race
// between those threads.
#include "base/signals.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace base {
namespace {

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
  if (int rc = pthread_sigmask(SIG_BLOCK, &s, nullptr); rc != 0) return errorf("block signals: {}", std::strerror(rc));
  return {};
}

SignalRouter::SignalRouter(std::function<void(int)> route) : route_(std::move(route)) {
  // The mask is inherited by the new thread; make sure it holds even if the
  // caller skipped BlockTerminationSignals.
  (void)BlockTerminationSignals();
  sigset_t s = routedSet();
  signals_ = Fd(::signalfd(-1, &s, SFD_CLOEXEC | SFD_NONBLOCK));
  stop_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (signals_.get() < 0 || stop_.get() < 0) return;  // stop() still restores the default effect
  thread_ = std::thread([this] {
    for (;;) {
      pollfd p[2] = {{signals_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Signals that came before the stop are still routed.
      if (p[0].revents & POLLIN) {
        signalfd_siginfo batch[8];
        ssize_t got = ::read(signals_.get(), batch, sizeof batch);
        if (got < 0 && errno != EINTR && errno != EAGAIN) return;
        auto* end = batch + std::max<ssize_t>(got, 0) / static_cast<ssize_t>(sizeof batch[0]);
        // Pending together: arrival order is lost (see above), SIGTERM first.
        std::stable_partition(batch, end, [](const signalfd_siginfo& i) { return i.ssi_signo == SIGTERM; });
        for (auto* i = batch; i != end; ++i) route_(static_cast<int>(i->ssi_signo));
      }
      if (p[1].revents) return;
    }
  });
}

SignalRouter::~SignalRouter() { stop(); }

void SignalRouter::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (thread_.joinable()) {
    uint64_t one = 1;
    while (::write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  sigset_t s = routedSet();
  pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
}

SigpipeDeferred::SigpipeDeferred() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  sigset_t pending;
  wasPending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

SigpipeDeferred::~SigpipeDeferred() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t pending;
  // Only a SIGPIPE raised while this lived is taken; it was blocked before
  // only when the caller blocked it, and then it stays theirs.
  if (!wasPending_ && sigismember(&old_, SIGPIPE) == 0 && sigpending(&pending) == 0 &&
      sigismember(&pending, SIGPIPE) == 1) {
    timespec now{};
    while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace base
