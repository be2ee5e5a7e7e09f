// The system's own case mapping (LCMapStringEx), locale-independent, on the
// code point's UTF-16 form, so that code points past the first plane map too.
#include "base/lower_rune.h"

#include <windows.h>

namespace base {

uint32_t LowerRune(uint32_t r) {
  wchar_t in[2];
  int n = 1;
  if (r >= 0x10000) {
    in[0] = static_cast<wchar_t>(0xD800 + ((r - 0x10000) >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + ((r - 0x10000) & 0x3FF));
    n = 2;
  } else {
    in[0] = static_cast<wchar_t>(r);
  }
  wchar_t out[2];
  const int got = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, n, out, 2, nullptr, nullptr, 0);
  if (got == 1 && !(out[0] >= 0xD800 && out[0] < 0xE000)) return out[0];
  if (got == 2 && out[0] >= 0xD800 && out[0] < 0xDC00 && out[1] >= 0xDC00 && out[1] < 0xE000)
    return 0x10000 + ((static_cast<uint32_t>(out[0]) - 0xD800) << 10) +
           (static_cast<uint32_t>(out[1]) - 0xDC00);
  return r;
}

}  // namespace base
