// The dropped-keys report: which keys of a rendered Compose project the platform
// carries along without acting on them, so the deploy plan can list them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zv::bundle {

// One key the platform does not act on.
struct Dropped {
  std::string Service;  // owning service; empty for a top-level key
  std::string Key;      // key name; below a service key, the dotted path from the service

  // `service "web": key "volumes"` or `top-level key "volumes"`.
  std::string String() const;

  friend bool operator==(const Dropped&, const Dropped&) = default;
};

// Every dropped key of a Compose YAML rendering: top-level keys first, then service
// by service, each level in byte order of its keys. Fails only when the YAML cannot
// be read ("read compose document: ...").
[[nodiscard]] base::Result<std::vector<Dropped>> DroppedKeys(std::string_view composeYAML);

}  // namespace zv::bundle
