// UTF-8 inside the program, UTF-16 at the Windows API: the two conversions,
// and Windows' error codes in the errno terms base/ reports failures in.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Invalid sequences become U+FFFD, as the system's own conversion does.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The errno value closest to a GetLastError code; EIO for the rest.
int ErrnoFromWindows(unsigned long error);

}  // namespace base
