// Release channels: which one a build follows, and the names zv knows.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace zv::selfupdate {

inline constexpr std::string_view kStable = "stable";
inline constexpr std::string_view kDev = "dev";

// The failure of ChannelFor for an unreleased local build (version "" or "dev").
extern const base::Error ErrUnreleasedBuild;

// True for "stable" and "dev", compared exactly.
bool KnownChannel(std::string_view name);

// A requested channel name as compared: surrounding white space removed, lower case.
std::string normalizeChannel(std::string_view name);

// The channel a build follows: "dev" for a snapshot (its version contains
// "-snapshot-"), "stable" for a release, ErrUnreleasedBuild for "" and "dev".
[[nodiscard]] base::Result<std::string> ChannelFor(std::string_view version);

}  // namespace zv::selfupdate
