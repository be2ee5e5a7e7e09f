// The docker command-line program as a child process: whether it exists, and
// image inspect, pull, platform and save. Argument vectors only (no shell), the
// process environment passed on, standard input empty, and the child killed as
// soon as the caller's context ends.
#pragma once

#include <string>

#include "base/context.h"
#include "base/result.h"

namespace zv::dockercli {

// True when an executable named docker is on the search path.
bool Available();

// Whether the image is in the local store (docker image inspect exits 0). A
// non-zero exit is "not present", without error; a failure to run fails
// "docker image inspect <ref>: <cause>".
[[nodiscard]] base::Result<bool> Inspect(const base::Context& ctx, const std::string& reference);

// docker pull; fails "docker pull <ref>: <cause> (<docker's standard error>)".
[[nodiscard]] base::Status Pull(const base::Context& ctx, const std::string& reference);

// The local copy's "os/architecture", or "" on any failure.
std::string Platform(const base::Context& ctx, const std::string& reference);

// Streams docker save into a gzip file at path (created or truncated, 0666
// before the umask) and returns the SHA-256 of the uncompressed stream. When the
// copy or the compressor fails, the child is ended before it is waited for, so
// it can never block on a pipe nobody reads. The file is never removed here.
[[nodiscard]] base::Result<std::string> Save(const base::Context& ctx, const std::string& reference,
                                             const std::string& path);

}  // namespace zv::dockercli
