// A client for one repository of an OCI distribution registry (HTTP API v2):
// manifests by tag or digest with a size limit, blobs streamed to disk with
// their size and SHA-256 checked on the way, and the registry's authentication
// challenge (Bearer token from the realm it names, or Basic) answered with the
// user's Docker credentials. HTTPS with verification; a loopback registry may
// also be plain HTTP when it does not speak TLS, as the Docker client allows.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http.h"
#include "base/result.h"
#include "oci/credentials.h"
#include "oci/reference.h"

namespace zv::oci {

inline constexpr std::string_view kOCIIndex = "application/vnd.oci.image.index.v1+json";
inline constexpr std::string_view kDockerList = "application/vnd.docker.distribution.manifest.list.v2+json";
inline constexpr std::string_view kOCIManifest = "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view kDockerManifest = "application/vnd.docker.distribution.manifest.v2+json";

// Manifests and indexes are read up to this size; a longer one fails.
inline constexpr size_t kManifestLimit = 4 << 20;

bool IsIndexMediaType(std::string_view mediaType);
bool IsImageMediaType(std::string_view mediaType);

// What names a piece of content; the digest is always valid (ValidDigest).
struct Descriptor {
  std::string mediaType;
  std::string digest;
  int64_t size = 0;
  friend bool operator==(const Descriptor&, const Descriptor&) = default;
};

// A manifest or index as fetched: its bytes and the descriptor they match.
struct Manifest {
  Descriptor descriptor;
  std::string body;
};

// Where a blob's bytes go while it streams.
using CredentialsLookup =
    std::function<base::Result<Credentials>(const base::Context&, const std::string& registry)>;

struct RegistryOptions {
  base::http::Client client;
  // A request that moves no byte for this long is abandoned; for a loopback
  // registry's first request the HTTPS and plain HTTP attempts share it.
  std::chrono::milliseconds stallTimeout{std::chrono::seconds(30)};
  // Where the credentials come from; LookupCredentials when empty.
  CredentialsLookup credentials;
};

// Thread-safe once constructed: blobs may be fetched from several threads.
class Registry {
 public:
  Registry(Reference ref, RegistryOptions options = {});

  const Reference& reference() const { return ref_; }

  // The manifest or index named by identifier (a tag or a digest), asked for with
  // the Accept list of the OCI index, Docker manifest list, OCI manifest and
  // Docker manifest v2. Its digest is that of the bytes; fetched by digest, a
  // mismatch fails. Over kManifestLimit fails.
  [[nodiscard]] base::Result<Manifest> FetchManifest(const base::Context& ctx, const std::string& identifier);

  // Streams the blob into a new file at path (mode 0644), checking size and
  // SHA-256 while it arrives. On any failure the file is removed.
  [[nodiscard]] base::Status FetchBlob(const base::Context& ctx, const Descriptor& blob,
                                       const std::string& path);

 private:
  // Sends a GET for the API path ("/v2/..."), answering an authentication
  // challenge once. Decides the scheme on the first request.
  [[nodiscard]] base::Result<base::http::Response> get(const base::Context& ctx, const std::string& path,
                                                       const std::string& accept);
  [[nodiscard]] base::Result<base::http::Response> sendOnce(const base::Context& ctx, const std::string& url,
                                                            const std::string& accept,
                                                            std::chrono::milliseconds stall);
  [[nodiscard]] base::Status authorize(const base::Context& ctx, const std::string& challenge);
  [[nodiscard]] base::Error apiError(base::http::Response& resp, std::string_view what) const;

  Reference ref_;
  RegistryOptions opts_;
  std::mutex mu_;
  std::string scheme_;         // guarded by mu_; "" until the first answer
  std::string authorization_;  // guarded by mu_; the Authorization value for this registry
};

// The fields of a WWW-Authenticate challenge: the scheme in lower case and its
// parameters (realm, service, scope, ...), keys in lower case.
struct Challenge {
  std::string scheme;
  std::vector<std::pair<std::string, std::string>> params;
  std::string param(std::string_view key) const;
};
[[nodiscard]] base::Result<Challenge> ParseChallenge(std::string_view header);

// The token in a token service's answer: "token", else "access_token"; "" when
// it has neither.
std::string TokenFromAnswer(std::string_view body);

// A fetched manifest's media type: the Content-Type's when it is one we read,
// else the body's "mediaType" member, else the Content-Type's.
std::string ManifestMediaType(std::string_view contentType, std::string_view body);

}  // namespace zv::oci
