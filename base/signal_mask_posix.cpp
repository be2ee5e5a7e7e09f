#include "base/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>

namespace base {
namespace {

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

Status BlockTerminationSignals() {
  sigset_t s = routedSet();
  if (int rc = pthread_sigmask(SIG_BLOCK, &s, nullptr); rc != 0)
    return errorf("block signals: {}", std::strerror(rc));
  return {};
}

void UnblockTerminationSignals() {
  sigset_t s = routedSet();
  pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
}

}  // namespace base
