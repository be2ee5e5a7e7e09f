// Decompressing gzip data in tests, independently of the code under test.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zvtest {

// The data inside one or more concatenated gzip members; nullopt when gz is not
// complete, valid gzip or has bytes after its last member.
std::optional<std::string> Gunzip(std::string_view gz);

// As Gunzip, and nullopt too when gz holds more than one gzip member.
std::optional<std::string> GunzipOneMember(std::string_view gz);

}  // namespace zvtest
