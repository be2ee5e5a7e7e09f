// The channel manifest: what a channel publishes (a version and one archive
// per platform), fetched from "/install/<channel>.json" under the endpoint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/result.h"

namespace zv::selfupdate {

// One platform build on a channel.
struct Artifact {
  std::string OS;      // os, lower case (windows, linux)
  std::string Arch;    // arch (amd64)
  std::string File;    // file: the archive's name; its ending picks the archive kind
  std::string SHA256;  // sha256: 64 hexadecimal digits
  int64_t Size = 0;    // size (informational)
  std::string URL;     // url: absolute URL of the archive
  friend bool operator==(const Artifact&, const Artifact&) = default;
};

struct Manifest {
  std::string Channel;  // channel (read, not checked)
  std::string Version;  // version; never empty in a fetched manifest
  std::vector<Artifact> Artifacts;
};

// The most of a manifest answer that is read (1 MiB); a longer body is cut there.
inline constexpr size_t kManifestLimit = 1 << 20;

// Fetches and reads the channel's manifest from endpoint, without credentials.
[[nodiscard]] base::Result<Manifest> fetchManifest(const base::Context& ctx, const base::http::Client& http,
                                                   const std::string& endpoint, const std::string& channel);

// The first artifact for exactly this os and arch, in list order.
std::optional<Artifact> For(const Manifest& manifest, std::string_view os, std::string_view arch);

// Decodes a manifest body: unknown members ignored, missing or null ones
// empty; anything else than JSON of that shape fails.
[[nodiscard]] base::Error decodeManifest(std::string_view body, Manifest& out);

// "404 Not Found": the status line text of an answer.
std::string statusText(int status);

}  // namespace zv::selfupdate
