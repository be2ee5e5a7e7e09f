// MinGW's struct stat keeps whole seconds only (st_mtime); the nanoseconds
// that Windows records (to 100 ns) come from the wide API: FileModTime.
#include "base/stat_time.h"

#include <sys/stat.h>
#include <windows.h>

#include "base/wide_win32.h"

namespace base {

timespec ModTime(const struct stat& st) { return {st.st_mtime, 0}; }

bool FileModTime(const std::string& path, timespec& out) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data)) return false;
  // 100-ns ticks since 1601-01-01; the Unix epoch is 11644473600 s later.
  const uint64_t ticks =
      (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
  constexpr uint64_t kEpochTicks = 116444736000000000ULL;
  const int64_t since = static_cast<int64_t>(ticks - kEpochTicks);
  out.tv_sec = static_cast<time_t>(since / 10000000);
  out.tv_nsec = static_cast<long>((since % 10000000) * 100);
  return true;
}

}  // namespace base
