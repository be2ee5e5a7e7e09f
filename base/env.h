// The process environment, read in one place.
#pragma once

#include <optional>
#include <string>

namespace base {

// The variable's value, or nullopt when it is not set (set but empty gives "").
std::optional<std::string> LookupEnv(const std::string& name);

// The variable's value; "" when it is unset or empty.
std::string Getenv(const std::string& name);

}  // namespace base
