#include "base/pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace base {

int OpenPipe(Fd& read, Fd& write) {
  // Both ends close-on-exec from the start: no window for a fork elsewhere.
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return errno;
  read.reset(p[0]);
  write.reset(p[1]);
  return 0;
}

}  // namespace base
