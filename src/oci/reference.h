// Image references as the Docker client reads them: Docker Hub ("docker.io",
// reached at registry-1.docker.io) for names without a registry, "library/" for
// one-word Hub names, the tag "latest" when neither a tag nor a digest is given.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zv::oci {

struct Reference {
  std::string registry;    // "docker.io", "localhost:5000", "ghcr.io"
  std::string repository;  // "library/alpine", "team/app"
  std::string tag;         // "latest" by default; kept when a digest is given too
  std::string digest;      // "sha256:<64 hex>" or ""

  // What the manifest is fetched by: the digest when there is one, else the tag.
  const std::string& Identifier() const { return digest.empty() ? tag : digest; }
  // The host (and port) the registry API is reached at.
  std::string APIHost() const;
  friend bool operator==(const Reference&, const Reference&) = default;
};

// Parses a reference such as "alpine", "localhost:5000/app:1" or
// "ghcr.io/o/app@sha256:...". Fails "invalid reference format: ..." for text the
// Docker client would refuse; only sha256 digests are accepted.
[[nodiscard]] base::Result<Reference> ParseReference(std::string_view text);

// The host part of "host:port", "[::1]:5000" or "host".
std::string_view HostOf(std::string_view hostPort);

}  // namespace zv::oci
