#include "ocipull/probe.h"

#include "oci/reference.h"

namespace zv::ocipull {

base::Result<oci::Descriptor> Probe(const base::Context& ctx, const std::string& reference,
                                    const oci::RegistryOptions& options) {
  auto fail = [&](const base::Error& cause) { return base::wrap("probe " + reference, cause); };
  auto ref = oci::ParseReference(reference);
  if (!ref.ok()) return fail(ref.error());
  oci::Registry reg(*ref, options);
  auto top = reg.FetchManifest(ctx, ref->Identifier());
  if (!top.ok()) return fail(ctx.done() ? ctx.err() : top.error());
  return top->descriptor;
}

}  // namespace zv::ocipull
