// Windows has no non-blocking mode for the anonymous pipes base/ hands out
// (PIPE_NOWAIT is a legacy of LAN Manager and the C runtime misreports it).
// Instead a wait (wait_win32.cpp) reports a pipe readable only once bytes are
// there or its writer is gone, so the read that follows returns at once.
#include "base/pipe.h"

namespace base {

int SetNonBlocking(int) { return 0; }

// No child inherits a handle it was not given (a handle list names them), so
// nothing needs this lock here; it is kept for the callers that share it.
std::shared_mutex& ForkLock() {
  static std::shared_mutex lock;
  return lock;
}

}  // namespace base
