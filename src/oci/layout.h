// The OCI image layout writer: "oci-layout", "index.json" (descriptors without
// annotations) and content-addressed files under "blobs/sha256/"; and the copy
// of an image or a whole image index from a registry into such a layout.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "oci/registry.h"

namespace zv::oci {

class Layout {
 public:
  // Writes oci-layout and an index.json without manifests into the existing dir.
  [[nodiscard]] static base::Result<Layout> Init(const std::string& dir);

  const std::string& dir() const { return dir_; }
  // dir/blobs/sha256/<hex>; digest must pass ValidDigest.
  std::string BlobPath(std::string_view digest) const;
  bool HasBlob(std::string_view digest) const;
  // Writes bytes as the blob named digest; bytes that do not match fail.
  [[nodiscard]] base::Status WriteBlob(std::string_view digest, std::string_view bytes);
  // Adds the descriptor to index.json (rewritten whole).
  [[nodiscard]] base::Status Append(const Descriptor& d);
  const std::vector<Descriptor>& manifests() const { return manifests_; }

 private:
  explicit Layout(std::string dir) : dir_(std::move(dir)) {}
  [[nodiscard]] base::Status writeIndex() const;
  std::string dir_;
  std::vector<Descriptor> manifests_;
};

// The descriptors a manifest names: an index's manifests, or an image's config
// and layers. Every digest is checked with ValidDigest; malformed JSON fails.
[[nodiscard]] base::Result<std::vector<Descriptor>> Children(const Manifest& m);

// Copies what m names (for an index every platform's manifest, config and
// layers) from reg into layout, then appends m's descriptor to index.json.
// An index whose entry is an index fails: no image archive may hold one.
// Blobs of one image are fetched on up to `parallel` threads.
[[nodiscard]] base::Status AppendFromRegistry(const base::Context& ctx, Registry& reg, Layout& layout,
                                              const Manifest& m, unsigned parallel = 4);

}  // namespace zv::oci
