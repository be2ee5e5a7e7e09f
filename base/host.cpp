#include "base/host.h"

#include <algorithm>
#include <cctype>

#include "base/inet.h"

namespace base {

bool IsLoopbackHost(std::string_view host) {
  constexpr std::string_view kName = "localhost";
  auto isLocalhost = [&](std::string_view h) {
    return h.size() == kName.size() && std::equal(h.begin(), h.end(), kName.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  };
  if (isLocalhost(host)) return true;
  // Brackets hold an IPv6 literal only, as in a URL.
  const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  const std::string h(host);
  if (!bracketed)
    if (auto v4 = ParseIPv4(h)) return (*v4)[0] == 127;
  auto v6 = ParseIPv6(h);
  if (!v6) return false;
  const auto& b = *v6;
  // ::1, or an IPv4 loopback address written as ::ffff:127.x.y.z.
  const bool zeros10 = std::all_of(b.begin(), b.begin() + 10, [](unsigned char c) { return c == 0; });
  if (zeros10 && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1)
    return true;
  return zeros10 && b[10] == 0xff && b[11] == 0xff && b[12] == 127;
}

}  // namespace base
