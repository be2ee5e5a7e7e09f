// The process environment read through the wide API, so values come in UTF-8
// (a user's folder with letters beyond ASCII) and match what children get.
#include "base/env.h"

#include <windows.h>

#include "base/wide_win32.h"

namespace base {

std::optional<std::string> LookupEnv(const std::string& name) {
  if (name.empty() || name.find('=') != std::string::npos) return std::nullopt;
  const std::wstring wname = Widen(name);
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      // Zero is both "unset" and "set but empty"; only the error tells.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return Narrow(value);
    }
    value.resize(n);  // n counts the terminating NUL here
  }
}

}  // namespace base
