// The host name from the system (its DNS host name) and loopback addresses
// parsed by Winsock.
#include "base/host.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After Winsock 2: windows.h would bring in the old Winsock otherwise.
#include <windows.h>

#include <cctype>

#include "base/wide_win32.h"

namespace base {

Result<std::string> HostName() {
  wchar_t buf[256] = {};
  DWORD n = static_cast<DWORD>(std::size(buf));
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n))
    return errorf("GetComputerNameExW: error {}", ::GetLastError());
  return Narrow(std::wstring_view(buf, n));
}

bool IsLoopbackHost(std::string_view host) {
  auto isLocalhost = [](std::string_view h) {
    constexpr std::string_view kName = "localhost";
    if (h.size() != kName.size()) return false;
    for (size_t i = 0; i < h.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(h[i])) != kName[i]) return false;
    return true;
  };
  if (isLocalhost(host)) return true;
  // Brackets hold an IPv6 literal only, as in a URL.
  const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  const std::string h(host);
  in_addr a4{};
  if (!bracketed && ::inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, h.c_str(), &a6) == 1)
    return IN6_IS_ADDR_LOOPBACK(&a6) || (IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127);
  return false;
}

}  // namespace base
