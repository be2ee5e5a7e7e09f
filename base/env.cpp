#include "base/env.h"

namespace base {

std::string Getenv(const std::string& name) { return LookupEnv(name).value_or(std::string()); }

}  // namespace base
