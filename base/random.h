// Random bytes from the operating system, for names nobody else picks.
#pragma once

#include <cstddef>

namespace base {

// Fills buf with n random bytes; 0, or the errno of the failure.
[[nodiscard]] int RandomBytes(void* buf, size_t n);

}  // namespace base
