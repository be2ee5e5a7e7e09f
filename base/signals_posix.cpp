// How the router takes signals on any POSIX system: sigaction and a self-pipe.
//
// SIGINT, SIGTERM, SIGHUP and SIGQUIT stay blocked in every thread but the router's own, so the
// kernel hands them to that thread, where a handler does nothing but write the
// signal's number into a non-blocking pipe. The thread polls the pipe's other
// end beside a private doorbell that stop() rings, so no signal is needed to
// end the routing and an outside one (SIGUSR2 included) keeps its default
// effect. On the way out the thread blocks both signals again before it reads
// the pipe a last time: whatever came before is routed, whatever comes after
// stays pending and takes its default effect once stop() unblocks it.
//
// Order: as with the Linux reader (signals_linux.cpp), the numbers read at one
// look are a batch and SIGTERM goes first in it. A batch holds what arrived
// while the thread was busy, or what was pending together when the thread
// unblocked them (which the kernel delivers lowest number first); a repeat of
// a number already in the batch is dropped, as the kernel keeps one pending
// instance of each.
#include "base/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <string_view>
#include <thread>

#include "base/doorbell.h"
#include "base/fs.h"
#include "base/pipe.h"

namespace base {
namespace {

// The write end the handler uses; -1 while no router runs. One router at a time.
std::atomic<int> gSignalPipe{-1};

extern "C" void onRoutedSignal(int signal) {
  int saved = errno;
  int fd = gSignalPipe.load();
  unsigned char n = static_cast<unsigned char>(signal);
  // A full pipe drops the signal, as a pending one would be.
  if (fd >= 0) (void)!::write(fd, &n, 1);
  errno = saved;
}

sigset_t routedSet() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGHUP);
  sigaddset(&s, SIGQUIT);
  return s;
}

}  // namespace

struct SignalRouter::Delivery {
  Fd read, write;  // the self-pipe
  Doorbell stop;   // readable once stop() begins
  static constexpr int kRouted[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  struct sigaction saved[std::size(kRouted)]{};
  bool handlersSet = false;
  std::thread thread;

  // Routes every batch the pipe holds now; false once the pipe failed.
  bool drain(const std::function<void(int)>& route) {
    for (;;) {
      unsigned char got[64];
      ssize_t n = ::read(read.get(), got, sizeof got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EAGAIN;
      if (n == 0) return false;
      int batch[64];
      int size = 0;
      for (ssize_t i = 0; i < n; ++i)
        if (std::find(batch, batch + size, got[i]) == batch + size) batch[size++] = got[i];
      // Pending together: arrival order is lost, the terminating ones first.
      std::stable_partition(batch, batch + size, [](int s) { return s != SIGINT; });
      for (int i = 0; i < size; ++i) route(batch[i]);
    }
  }
};

SignalRouter::SignalRouter(std::function<void(int)> route)
    : route_(std::move(route)), delivery_(std::make_unique<Delivery>()) {
  // The mask is inherited by the new thread; make sure it holds even if the
  // caller skipped BlockTerminationSignals.
  (void)BlockTerminationSignals();
  Delivery& d = *delivery_;
  auto stop = Doorbell::Make();
  if (OpenPipe(d.read, d.write) != 0 || SetNonBlocking(d.read.get()) != 0 ||
      SetNonBlocking(d.write.get()) != 0 || !stop.ok())
    return;  // stop() still restores the default effect
  d.stop = std::move(stop).value();
  gSignalPipe.store(d.write.get());
  struct sigaction act {};
  act.sa_handler = onRoutedSignal;
  act.sa_flags = SA_RESTART;
  act.sa_mask = routedSet();  // one handler at a time: the pipe sees whole numbers in order
  for (size_t i = 0; i < std::size(Delivery::kRouted); ++i) {
    if (::sigaction(Delivery::kRouted[i], &act, &d.saved[i]) == 0) continue;
    while (i-- > 0) ::sigaction(Delivery::kRouted[i], &d.saved[i], nullptr);
    return;
  }
  d.handlersSet = true;
  d.thread = std::thread([this, &d] {
    sigset_t s = routedSet();
    // Only here do the signals get through; pending ones are handled at once.
    pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
    for (;;) {
      pollfd p[2] = {{d.read.get(), POLLIN, 0}, {d.stop.fd(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[1].revents) break;
      if ((p[0].revents & POLLIN) && !d.drain(route_)) break;
    }
    // Signals that came before the stop are still routed; later ones wait.
    pthread_sigmask(SIG_BLOCK, &s, nullptr);
    (void)d.drain(route_);
  });
}

SignalRouter::~SignalRouter() { stop(); }

void SignalRouter::stop() {
  if (stopped_) return;
  stopped_ = true;
  Delivery& d = *delivery_;
  if (d.thread.joinable()) {
    d.stop.ring();
    d.thread.join();
  }
  if (d.handlersSet)
    for (size_t i = 0; i < std::size(Delivery::kRouted); ++i)
      ::sigaction(Delivery::kRouted[i], &d.saved[i], nullptr);
  gSignalPipe.store(-1);
  UnblockTerminationSignals();
}

std::string SignalName(int signal) {
  // POSIX has no call for the short name; these are the signals it defines.
  struct Name {
    int signal;
    std::string_view name;
  };
  static constexpr Name kNames[] = {
      {SIGABRT, "ABRT"},   {SIGALRM, "ALRM"}, {SIGBUS, "BUS"},   {SIGCHLD, "CHLD"}, {SIGCONT, "CONT"},
      {SIGFPE, "FPE"},     {SIGHUP, "HUP"},   {SIGILL, "ILL"},   {SIGINT, "INT"},   {SIGKILL, "KILL"},
      {SIGPIPE, "PIPE"},   {SIGQUIT, "QUIT"}, {SIGSEGV, "SEGV"}, {SIGSTOP, "STOP"}, {SIGTERM, "TERM"},
      {SIGTSTP, "TSTP"},   {SIGTTIN, "TTIN"}, {SIGTTOU, "TTOU"}, {SIGUSR1, "USR1"}, {SIGUSR2, "USR2"},
      {SIGPROF, "PROF"},   {SIGSYS, "SYS"},   {SIGTRAP, "TRAP"}, {SIGURG, "URG"},   {SIGVTALRM, "VTALRM"},
      {SIGXCPU, "XCPU"},   {SIGXFSZ, "XFSZ"},
#ifdef SIGWINCH
      {SIGWINCH, "WINCH"},  // not POSIX, but on every system zv builds on
#endif
  };
  for (const Name& n : kNames)
    if (n.signal == signal) return std::string(n.name);
  return std::to_string(signal);
}

}  // namespace base
