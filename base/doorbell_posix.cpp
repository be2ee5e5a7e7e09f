// A pipe: readable while a byte waits in it. Both ends are non-blocking, so a
// ring into a full pipe (still readable) and a clear of an empty one return
// at once.
#include "base/doorbell.h"

#include <unistd.h>

#include <cerrno>

#include "base/pipe.h"

namespace base {

Result<Doorbell> Doorbell::Make() {
  Doorbell d;
  if (int e = OpenPipe(d.read_, d.write_)) return errorf("pipe: {}", errnoText(e));
  for (int fd : {d.read_.get(), d.write_.get()})
    if (int e = SetNonBlocking(fd)) return errorf("fcntl: {}", errnoText(e));
  return d;
}

void Doorbell::ring() const {
  char one = 1;
  // EAGAIN: the pipe is full, so it is readable already.
  (void)!::write(write_.get(), &one, 1);
}

void Doorbell::clear() const {
  char buf[64];
  while (::read(read_.get(), buf, sizeof buf) > 0) {
  }
}

}  // namespace base
