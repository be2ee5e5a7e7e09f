// What the process entry does before anything else opens a descriptor or
// writes: standard descriptors that are guaranteed to exist, and closed pipes
// that are write errors, not deaths.
#pragma once

namespace base {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no
// descriptor the program opens later takes a standard stream's number, and
// ignores SIGPIPE, so that a write to a closed pipe fails with EPIPE and is
// reported like any failed write. Children get SIGPIPE's default back when
// they start. Call first, on the main thread.
void PrepareProcess();

}  // namespace base
