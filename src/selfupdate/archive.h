// Taking the zv executable out of a release archive. Only the named member is
// read, matched by the last element of its path, and its bytes are returned:
// nothing is ever written to a path that comes from the archive. A member that
// is empty, larger than the limit or not a regular file is refused, never cut
// short or taken as an empty file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "selfupdate/download.h"

namespace zv::selfupdate {

// "zv.exe" for windows, "zv" otherwise: the executable's name inside archives.
std::string binaryName(std::string_view os);

// The executable for os out of an archive named file: zip when the name ends
// in ".zip" (exactly), a gzip-compressed tar otherwise.
// A member larger than limit bytes fails (tests pass a small limit).
[[nodiscard]] base::Result<std::string> extractBinary(std::string_view archive, std::string_view file,
                                                      std::string_view os, size_t limit = kBinaryLimit);

// The first regular file whose last path element is name, from a gzip-compressed tar.
[[nodiscard]] base::Result<std::string> fromTarGz(std::string_view archive, std::string_view name,
                                                  size_t limit = kBinaryLimit);

// The first entry whose last path element is name, in central-directory order,
// from a zip; an entry that is not a regular file is refused.
[[nodiscard]] base::Result<std::string> fromZip(std::string_view archive, std::string_view name,
                                                size_t limit = kBinaryLimit);

// A byte count as the limits are named: "256 MiB", or "1000 bytes".
std::string limitText(size_t bytes);

// The last element of a slash-separated path: trailing "/" removed, then
// everything up to the last "/"; "" is ".", and a path of slashes is "/".
std::string_view lastElement(std::string_view path);

}  // namespace zv::selfupdate
