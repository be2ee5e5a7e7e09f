// A pipe, as on other systems without eventfd: readable while a byte waits in
// it. Windows cannot make a pipe's write return at once, so ring() writes only
// into an empty pipe (a full one is readable already); concurrent rings may
// leave a few bytes, which clear() drains. A ring also tells the waits that
// listen (ring_win32.h), since they cannot block on the pipe itself.
#include "base/doorbell.h"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/pipe.h"
#include "base/ring_win32.h"

namespace base {
namespace {

std::mutex gListenersMu;
std::vector<const std::function<void()>*> gListeners;  // guarded by gListenersMu

DWORD waiting(int fd) {
  DWORD avail = 0;
  const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE || !::PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) return 0;
  return avail;
}

}  // namespace

RingListener::RingListener(std::function<void()> onRing) : onRing_(std::move(onRing)) {
  std::lock_guard lock(gListenersMu);
  gListeners.push_back(&onRing_);
}

RingListener::~RingListener() {
  std::lock_guard lock(gListenersMu);
  gListeners.erase(std::find(gListeners.begin(), gListeners.end(), &onRing_));
}

void NotifyRingListeners() {
  std::lock_guard lock(gListenersMu);
  for (const auto* f : gListeners) (*f)();
}

Result<Doorbell> Doorbell::Make() {
  Doorbell d;
  if (int e = OpenPipe(d.read_, d.write_)) return errorf("pipe: {}", errnoText(e));
  return d;
}

void Doorbell::ring() const {
  if (waiting(read_.get()) == 0) {
    char one = 1;
    (void)!::_write(write_.get(), &one, 1);
  }
  NotifyRingListeners();
}

void Doorbell::clear() const {
  char buf[64];
  for (DWORD n; (n = waiting(read_.get())) > 0;)
    if (::_read(read_.get(), buf, static_cast<unsigned>(std::min<DWORD>(n, sizeof buf))) <= 0) return;
}

}  // namespace base
