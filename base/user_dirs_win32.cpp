#include "base/user_dirs.h"

#include <windows.h>

#include "base/env.h"
#include "base/error.h"
#include "base/wide_win32.h"

namespace base {

std::string TempDirectory() {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return ".";
  std::string dir = Narrow(std::wstring_view(buf, n));
  // "C:\Users\me\AppData\Local\Temp\", but a drive's root keeps its separator.
  if (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir;
}

Result<std::string> HomeDirectory() {
  if (std::string profile = Getenv("USERPROFILE"); !profile.empty()) return profile;
  const std::string drive = Getenv("HOMEDRIVE"), path = Getenv("HOMEPATH");
  if (!drive.empty() && !path.empty()) return drive + path;
  return newError("%USERPROFILE% is not defined");
}

unsigned CurrentUserId() { return 0; }

}  // namespace base
