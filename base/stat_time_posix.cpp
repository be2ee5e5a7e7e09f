#include "base/stat_time.h"

#include <sys/stat.h>

namespace base {

timespec ModTime(const struct stat& st) {
#if defined(__APPLE__) && (!defined(_POSIX_C_SOURCE) || defined(_DARWIN_C_SOURCE))
  return st.st_mtimespec;
#elif defined(__APPLE__)
  // Without Darwin's extensions its headers split the time in two fields.
  return {st.st_mtime, st.st_mtimensec};
#else
  return st.st_mtim;
#endif
}

}  // namespace base
