#include "base/random.h"

#include <sys/random.h>

#include <cerrno>

namespace base {

int RandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  for (size_t got = 0; got < n;) {
    ssize_t r = ::getrandom(p + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    got += static_cast<size_t>(r);
  }
  return 0;
}

}  // namespace base
