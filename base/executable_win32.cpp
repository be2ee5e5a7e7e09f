// The executable's path from the loader (GetModuleFileNameW), in UTF-8.
#include "base/executable.h"

#include <windows.h>

#include <string>

#include "base/wide_win32.h"

namespace base {

Result<std::string> ExecutablePath() {
  // The call truncates silently: grow until the path fits (long paths pass MAX_PATH).
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return errorf("GetModuleFileNameW: error {}", ::GetLastError());
    if (n < buf.size()) {
      buf.resize(n);
      return Narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace base
