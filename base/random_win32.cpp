// Random bytes from the system's preferred generator (BCrypt), which needs no
// handle of our own.
#include "base/random.h"

#include <windows.h>
// windows.h first: bcrypt.h uses its types.
#include <bcrypt.h>

#include <cerrno>
#include <climits>

namespace base {

int RandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    const ULONG chunk = n > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(n);
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return EIO;
    p += chunk;
    n -= chunk;
  }
  return 0;
}

}  // namespace base
