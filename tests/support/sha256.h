// SHA-256 in tests, independently of the code under test.
#pragma once

#include <string>
#include <string_view>

namespace zvtest {

// SHA-256 of data, 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);

}  // namespace zvtest
