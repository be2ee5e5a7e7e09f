#include "base/env.h"

#include <cstdlib>

namespace base {

std::optional<std::string> LookupEnv(const std::string& name) {
  // getenv("A=B") would find A's entry.
  if (name.empty() || name.find('=') != std::string::npos) return std::nullopt;
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace base
