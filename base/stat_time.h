// A stat result's modification time, whichever field the system keeps it in.
#pragma once

#include <time.h>

#include <string>

struct stat;

namespace base {

// The C library's timespec (std::timespec where the library has it).
// st_mtim (POSIX.1-2008, Linux, the BSDs) or macOS's st_mtimespec, to the nanosecond.
timespec ModTime(const struct stat& st);

#ifdef _WIN32
// Windows' struct stat has whole seconds only: ModTime's nanoseconds are 0
// there, and this gives path's modification time to the 100 ns Windows keeps;
// false when it cannot be read.
bool FileModTime(const std::string& path, timespec& out);
#endif

}  // namespace base
