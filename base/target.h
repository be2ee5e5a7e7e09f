// The system and processor this build is for, in the names release manifests
// use ("linux", "darwin", "freebsd", "windows"; "amd64", "arm64").
#pragma once

#include <string_view>

namespace base {

// Lower case; "unknown" for a system without a published name.
std::string_view TargetOS();
// "unknown" for a processor without a published name.
std::string_view TargetArch();

}  // namespace base
