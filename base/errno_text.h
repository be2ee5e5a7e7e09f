// The C library's text for an errno value, as the system words it; errnoText
// (base/fs.h) puts it in the program's form.
#pragma once

#include <string>

namespace base {

// "" when the library has none.
std::string SystemErrnoText(int errnum);

}  // namespace base
