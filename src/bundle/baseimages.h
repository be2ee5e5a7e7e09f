// Base images of a build: the images that a Dockerfile's FROM lines start from,
// read by a light line scanner (not a full Dockerfile parser). Context::BaseImages
// (bundle/bundle.h) is built on it and defined with it.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace zv::bundle {

// The longest Dockerfile line the scanner accepts, in bytes before the line feed.
inline constexpr size_t kMaxDockerfileLine = 1 << 20;
// The largest Dockerfile that is read.
inline constexpr size_t kMaxDockerfile = 64 << 20;

// Returned (with the references found before it) when a line is longer than
// kMaxDockerfileLine.
extern const base::Error ErrTooLong;  // "token too long"

// Build arguments by name; nullopt for one given without a value.
using BuildArgs = std::map<std::string, std::optional<std::string>>;

// What a scan found: the references in file order and, when the reading stopped
// early, why. Both may be set at once.
struct DockerfileScan {
  std::vector<std::string> refs;
  base::Error err;
};

// The image references of the FROM lines of the Dockerfile at `path`, in file
// order with repeats; scratch and earlier stage names are left out. A reference
// holding "$" is read with the variables that ARG lines before the first FROM
// declare (the value from `args`, else the ARG's default), as the build does; one
// that still has no value for every variable it uses is left out. err is the
// failure to open or read the file, unchanged: only a regular file of at most
// kMaxDockerfile bytes is read, giving way to ctx.
[[nodiscard]] DockerfileScan dockerfileBases(const base::Context& ctx, const std::string& path,
                                             const BuildArgs& args = {});

// The same scan over Dockerfile text from `in`.
[[nodiscard]] DockerfileScan dockerfileBases(base::Reader& in, const BuildArgs& args = {});

}  // namespace zv::bundle
