// Random bytes from /dev/urandom: every Unix-like system has it, and unlike
// getrandom or getentropy it needs nothing beyond POSIX to reach.
#include "base/random.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"

namespace base {

int RandomBytes(void* buf, size_t n) {
  Fd fd;
  for (;;) {
    fd.reset(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (fd.get() >= 0) break;
    if (errno != EINTR) return errno;
  }
  auto* p = static_cast<unsigned char*>(buf);
  for (size_t got = 0; got < n;) {
    ssize_t r = ::read(fd.get(), p + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (r == 0) return EIO;
    got += static_cast<size_t>(r);
  }
  return 0;
}

}  // namespace base
