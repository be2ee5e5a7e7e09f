// The host name from the system (its DNS host name).
#include "base/host.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After Winsock 2: windows.h would bring in the old Winsock otherwise.
#include <windows.h>

#include "base/wide_win32.h"

namespace base {

Result<std::string> HostName() {
  wchar_t buf[256] = {};
  DWORD n = static_cast<DWORD>(std::size(buf));
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n))
    return errorf("GetComputerNameExW: error {}", ::GetLastError());
  return Narrow(std::wstring_view(buf, n));
}

}  // namespace base
