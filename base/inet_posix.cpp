#include "base/inet.h"

#include <arpa/inet.h>

#include <cstring>

namespace base {

std::optional<std::array<unsigned char, 4>> ParseIPv4(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  std::array<unsigned char, 4> out{};
  std::memcpy(out.data(), &a, out.size());
  return out;
}

std::optional<std::array<unsigned char, 16>> ParseIPv6(const std::string& text) {
  in6_addr a{};
  if (::inet_pton(AF_INET6, text.c_str(), &a) != 1) return std::nullopt;
  std::array<unsigned char, 16> out{};
  std::memcpy(out.data(), &a, out.size());
  return out;
}

}  // namespace base
