// A stat result's modification time, whichever field the system keeps it in.
#pragma once

#include <ctime>

struct stat;

namespace base {

// st_mtim (POSIX.1-2008, Linux, the BSDs) or macOS's st_mtimespec, to the nanosecond.
std::timespec ModTime(const struct stat& st);

}  // namespace base
