// Where updates may come from: an executable is installed only from https
// addresses (plain http only from a loopback address, as the dev platform and
// tests serve), so nobody on the network path can choose what gets installed.
#pragma once

#include <string>

#include "base/error.h"

namespace zv::selfupdate {

// Null when url may serve an update; otherwise why not. An unparsable URL
// fails as "parse %q: ...".
[[nodiscard]] base::Error checkUpdateURL(const std::string& url);

}  // namespace zv::selfupdate
