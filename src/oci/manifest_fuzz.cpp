// Manifests and indexes come from registries: the first byte picks the
// Content-Type the answer came with, the rest is the body. Every descriptor
// read out of one has a valid digest and a size that is not negative.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "oci/digest.h"
#include "oci/layout.h"
#include "oci/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::string_view kTypes[] = {zv::oci::kOCIIndex,
                                                zv::oci::kDockerList,
                                                zv::oci::kOCIManifest,
                                                zv::oci::kDockerManifest,
                                                "application/json; charset=utf-8",
                                                ""};
  if (size == 0) return 0;
  std::string_view contentType = kTypes[data[0] % std::size(kTypes)];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  zv::oci::Manifest m;
  m.body = std::string(body);
  m.descriptor.digest = zv::oci::DigestOf(m.body);
  m.descriptor.size = static_cast<int64_t>(m.body.size());
  m.descriptor.mediaType = zv::oci::ManifestMediaType(contentType, body);
  auto children = zv::oci::Children(m);
  if (!children.ok()) return 0;
  for (const auto& d : *children)
    if (!zv::oci::ValidDigest(d.digest) || d.size < 0) std::abort();
  return 0;
}
