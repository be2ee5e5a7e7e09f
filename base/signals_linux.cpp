// How the router takes signals, and in what order it hands them on.
//
// One thread reads SIGINT and SIGTERM (and SIGHUP and SIGQUIT, which end a run
// as SIGTERM does) from a signalfd (they stay blocked in
// every thread, so the kernel keeps them pending for it) and waits on a
// private doorbell beside it: stop() rings the doorbell, so no signal is
// needed to end the routing and an outside one (SIGUSR2 included) keeps its
// default effect.
//
// Order: only the first cause counts, so the first signal to arrive must be
// routed first. A signal that arrives alone is read alone, in arrival order.
// But the kernel keeps pending standard signals as a set, not a queue: once
// both are pending at one look (sent back to back, before the thread could
// run) their order is gone, and sigwait or a signalfd read hands out the
// lower number first, turning SIGTERM followed at once by SIGINT into an
// interrupt. Such a batch is routed SIGTERM (and the other terminating
// signals) first instead: a terminate
// request chased by an interrupt is reported as terminated. The reverse
// (SIGINT chased by SIGTERM within the same instant) is then reported as
// terminated too; no user-space reader can tell the two apart, and taking
// each signal on a thread of its own only turns the outcome into a race
// between those threads.
#include "base/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/doorbell.h"
#include "base/fs.h"

namespace base {

struct SignalRouter::Delivery {
  Fd signals;     // signalfd of SIGINT, SIGTERM, SIGHUP and SIGQUIT
  Doorbell stop;  // readable once stop() begins
  std::thread thread;
};

SignalRouter::SignalRouter(std::function<void(int)> route)
    : route_(std::move(route)), delivery_(std::make_unique<Delivery>()) {
  // The mask is inherited by the new thread; make sure it holds even if the
  // caller skipped BlockTerminationSignals.
  (void)BlockTerminationSignals();
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGHUP);
  sigaddset(&s, SIGQUIT);
  Delivery& d = *delivery_;
  d.signals = Fd(::signalfd(-1, &s, SFD_CLOEXEC | SFD_NONBLOCK));
  auto stop = Doorbell::Make();
  if (d.signals.get() < 0 || !stop.ok()) return;  // stop() still restores the default effect
  d.stop = std::move(stop).value();
  d.thread = std::thread([this, &d] {
    for (;;) {
      pollfd p[2] = {{d.signals.get(), POLLIN, 0}, {d.stop.fd(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Signals that came before the stop are still routed.
      if (p[0].revents & POLLIN) {
        signalfd_siginfo batch[8];
        ssize_t got = ::read(d.signals.get(), batch, sizeof batch);
        if (got < 0 && errno != EINTR && errno != EAGAIN) return;
        auto* end = batch + std::max<ssize_t>(got, 0) / static_cast<ssize_t>(sizeof batch[0]);
        // Pending together: arrival order is lost (see above), the terminating ones first.
        std::stable_partition(batch, end, [](const signalfd_siginfo& i) { return i.ssi_signo != SIGINT; });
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
  if (delivery_->thread.joinable()) {
    delivery_->stop.ring();
    delivery_->thread.join();
  }
  UnblockTerminationSignals();
}

std::string SignalName(int signal) {
  const char* name = ::sigabbrev_np(signal);
  return name ? name : std::to_string(signal);
}

}  // namespace base
