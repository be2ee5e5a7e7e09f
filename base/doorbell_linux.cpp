// An eventfd: one descriptor that is read and written, readable while its
// counter is not zero.
#include "base/doorbell.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace base {

Result<Doorbell> Doorbell::Make() {
  Doorbell d;
  d.read_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (d.read_.get() < 0) return errorf("eventfd: {}", errnoText(errno));
  return d;
}

void Doorbell::ring() const {
  uint64_t one = 1;
  // Fails only with a full counter, which no caller's rings come near.
  (void)!::write(read_.get(), &one, sizeof one);
}

void Doorbell::clear() const {
  uint64_t v = 0;
  // A read empties the counter; EAGAIN when it was not rung.
  (void)!::read(read_.get(), &v, sizeof v);
}

}  // namespace base
