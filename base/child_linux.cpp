// The end of a child as a pidfd: readable once the process has exited, and
// only ever about that process (a recycled pid cannot be mistaken for it).
#include "base/child.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace base {

Result<Fd> Child::WatchEnd(int pid) {
  Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (fd.get() < 0) return errorf("pidfd_open: {}", errnoText(errno));
  ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  return fd;
}

}  // namespace base
