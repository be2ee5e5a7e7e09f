// Fetching a release archive and proving it against the manifest's SHA-256
// before anything on disk is touched.
#pragma once

#include <cstddef>
#include <string>

#include "base/context.h"
#include "base/http.h"
#include "base/result.h"
#include "selfupdate/manifest.h"

namespace zv::selfupdate {

// The most of a download, and of the executable taken out of it, that is read (256 MiB).
inline constexpr size_t kBinaryLimit = size_t{256} << 20;

// The archive's bytes once their SHA-256 matches the artifact's (letter case
// ignored). Requested without credentials; redirects must stay on https.
[[nodiscard]] base::Result<std::string> download(const base::Context& ctx, const base::http::Client& http,
                                                 const Artifact& artifact);

// The SHA-256 of data as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

}  // namespace zv::selfupdate
