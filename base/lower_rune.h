// The lower-case form of one Unicode code point, as the system maps it.
#pragma once

#include <cstdint>

namespace base {

// r itself when the system has no lower case for it (or no Unicode tables).
uint32_t LowerRune(uint32_t r);

}  // namespace base
