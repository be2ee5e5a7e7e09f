// The user this process runs as, and the directories the system gives it.
#pragma once

#include <string>

#include "base/result.h"

namespace base {

// The directory for temporary files: $TMPDIR, else /tmp; on Windows the
// user's own (GetTempPathW: %TMP%, %TEMP%, else the profile's), without a
// trailing separator.
std::string TempDirectory();

// The user's home directory: $HOME, else the password database's entry
// ("$HOME is not defined" without either); on Windows %USERPROFILE%, else
// %HOMEDRIVE%%HOMEPATH% ("%USERPROFILE% is not defined").
[[nodiscard]] Result<std::string> HomeDirectory();

// The effective user ID, as FileInfo::owner reports owners; 0 on Windows,
// where every file a user's own temporary directory holds is taken as theirs.
unsigned CurrentUserId();

}  // namespace base
