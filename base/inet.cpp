// The system's numeric address parser; only its header differs between systems.
#include "base/inet.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <cstring>

namespace base {
namespace {

template <size_t N>
std::optional<std::array<unsigned char, N>> parse(int family, const std::string& text) {
  unsigned char raw[N > 4 ? sizeof(in6_addr) : sizeof(in_addr)] = {};
  if (::inet_pton(family, text.c_str(), raw) != 1) return std::nullopt;
  std::array<unsigned char, N> out{};
  std::memcpy(out.data(), raw, N);
  return out;
}

}  // namespace

std::optional<std::array<unsigned char, 4>> ParseIPv4(const std::string& text) {
  return parse<4>(AF_INET, text);
}

std::optional<std::array<unsigned char, 16>> ParseIPv6(const std::string& text) {
  return parse<16>(AF_INET6, text);
}

}  // namespace base
