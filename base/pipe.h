// Operating-system pipes, as child processes' standard streams use them.
#pragma once

#include <shared_mutex>

#include "base/fs.h"

namespace base {

// Opens a pipe with both ends close-on-exec; 0, or the errno of the failure.
[[nodiscard]] int OpenPipe(Fd& read, Fd& write);

// Makes reads and writes on fd return at once (EAGAIN) instead of blocking;
// 0, or the errno of the failure.
[[nodiscard]] int SetNonBlocking(int fd);

// Where a descriptor is opened first and made close-on-exec by a second call,
// that pair holds this lock shared; starting a child holds it exclusively, so
// no child inherits a descriptor in between.
std::shared_mutex& ForkLock();

}  // namespace base
