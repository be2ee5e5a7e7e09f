#include "base/pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace base {

int OpenPipe(Fd& read, Fd& write) {
  // POSIX.1-2008 has no pipe2: close-on-exec comes one call later, and the
  // fork lock keeps a child from being started in between.
  std::shared_lock lock(ForkLock());
  int p[2];
  if (::pipe(p) != 0) return errno;
  Fd r(p[0]), w(p[1]);
  for (int fd : p)
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return errno;
  read = std::move(r);
  write = std::move(w);
  return 0;
}

}  // namespace base
