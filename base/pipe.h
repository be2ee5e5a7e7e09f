// Operating-system pipes, as child processes' standard streams use them.
#pragma once

#include "base/fs.h"

namespace base {

// Opens a pipe with both ends close-on-exec; 0, or the errno of the failure.
[[nodiscard]] int OpenPipe(Fd& read, Fd& write);

// Makes reads and writes on fd return at once (EAGAIN) instead of blocking;
// 0, or the errno of the failure.
[[nodiscard]] int SetNonBlocking(int fd);

}  // namespace base
