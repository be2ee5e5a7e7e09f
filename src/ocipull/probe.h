// The registry probe: whether an image can be pulled from its registry, found
// out with one manifest request and no blob, so that forwarding can ask before
// it fetches anything large.
#pragma once

#include <string>

#include "base/context.h"
#include "base/result.h"
#include "oci/registry.h"

namespace zv::ocipull {

// The descriptor of what reference names in its registry (an image or an image
// index), fetched with the user's credentials. Every failure reads
// "probe <reference>: <cause>"; nothing is written to disk.
[[nodiscard]] base::Result<oci::Descriptor> Probe(const base::Context& ctx, const std::string& reference,
                                                  const oci::RegistryOptions& options = {});

}  // namespace zv::ocipull
