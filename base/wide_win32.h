// UTF-8 inside the program, UTF-16 at the Windows API: the two conversions.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Invalid sequences become U+FFFD, as the system's own conversion does.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

}  // namespace base
