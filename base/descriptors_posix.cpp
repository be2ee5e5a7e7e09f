#include "base/pipe.h"

#include <fcntl.h>

#include <cerrno>

namespace base {

int SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  return 0;
}

std::shared_mutex& ForkLock() {
  static std::shared_mutex lock;
  return lock;
}

}  // namespace base
