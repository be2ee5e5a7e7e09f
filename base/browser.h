// The user's web browser, started by the system's own opener.
#pragma once

#include <string>

#include "base/error.h"

namespace base {

// True for an http or https URL with something after the scheme (the scheme
// in any letter case, ASCII only): the only URLs handed to the opener.
bool IsWebURL(const std::string& url);

// Opens url in the user's browser without waiting, through the system's
// opener (open on macOS, xdg-open on other Unix-like systems) started without
// a shell; the error is that of starting it. Anything but an http or https URL
// fails "not a web address: %q".
[[nodiscard]] Error OpenInBrowser(const std::string& url);

}  // namespace base
