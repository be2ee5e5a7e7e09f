// The C.UTF-8 locale's case mapping, when the system has that locale; the
// process's own locale is left alone.
#include "base/lower_rune.h"

#include <locale.h>
#include <wctype.h>

namespace base {
namespace {

locale_t unicodeLocale() {
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

uint32_t LowerRune(uint32_t r) {
  const locale_t loc = unicodeLocale();
  if (loc == static_cast<locale_t>(nullptr)) return r;
  return static_cast<uint32_t>(::towlower_l(static_cast<wint_t>(r), loc));
}

}  // namespace base
