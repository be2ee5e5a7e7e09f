// The registry pull into an image archive: an image (every platform of an image
// index) fetched straight from its registry into an OCI image layout in a
// temporary directory, packed into one gzip-compressed tar file whose digest is
// the SHA-256 of its uncompressed tar stream.
#pragma once

#include <string>

#include "base/context.h"
#include "base/result.h"
#include "oci/registry.h"

namespace zv::ocipull {

struct PullOptions {
  oci::RegistryOptions registry;
  // Blob downloads running at once.
  unsigned parallel = 4;
};

// Pulls reference into an archive at destination and returns its digest (64
// lower-case hex digits). Every failure reads "pull <reference>: <cause>". The
// temporary layout directory ("zv-oci-*" in the temporary directory) is removed
// on every way out; the destination file is the caller's on failure too.
[[nodiscard]] base::Result<std::string> Pull(const base::Context& ctx, const std::string& reference,
                                             const std::string& destination, const PullOptions& options = {});

// Packs the tree under directory into a gzip-compressed tar file at destination
// (created or truncated, mode 0666 before the umask): entries depth-first in
// byte order of their names, no root entry, mtime 0, ids 0, no owner names,
// mode 0644 for files and 0755 for directories whatever they have on disk.
// Returns the SHA-256 of the uncompressed tar stream. On failure the file stays.
[[nodiscard]] base::Result<std::string> tarGzip(const std::string& directory, const std::string& destination);
// The same, stopped with ctx's error as soon as ctx ends (checked between
// entries and between the chunks of each copy).
[[nodiscard]] base::Result<std::string> tarGzip(const base::Context& ctx, const std::string& directory,
                                                const std::string& destination);

// The system's temporary directory ($TMPDIR, else /tmp; on Windows the user's own).
std::string TempDir();

}  // namespace zv::ocipull
