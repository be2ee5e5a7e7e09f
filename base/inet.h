// Numeric host addresses as the system's parser reads them (inet_pton), for
// the checks of base/ that judge an address: kept apart because the parser's
// header is the system's.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace base {

// The four bytes of an IPv4 literal ("127.0.0.1"), or nullopt.
std::optional<std::array<unsigned char, 4>> ParseIPv4(const std::string& text);
// The sixteen bytes of an IPv6 literal without brackets ("::1"), or nullopt.
std::optional<std::array<unsigned char, 16>> ParseIPv6(const std::string& text);

}  // namespace base
