// Pull: reference → registry manifest → OCI layout in "zv-oci-*" → tarGzip.
#include "ocipull/pull.h"

#include "base/file_info.h"
#include "base/fs.h"
#include "base/user_dirs.h"
#include "oci/layout.h"
#include "oci/reference.h"

namespace zv::ocipull {
namespace {

// Removes a directory tree on every way out of the scope.
struct TempTree {
  std::string path;
  ~TempTree() {
    if (!path.empty()) base::RemoveTree(path);
  }
};

}  // namespace

std::string TempDir() { return base::TempDirectory(); }

base::Result<std::string> Pull(const base::Context& ctx, const std::string& reference,
                               const std::string& destination, const PullOptions& options) {
  auto fail = [&](const base::Error& cause) { return base::wrap("pull " + reference, cause); };
  auto ref = oci::ParseReference(reference);
  if (!ref.ok()) return fail(ref.error());
  oci::Registry reg(*ref, options.registry);
  auto top = reg.FetchManifest(ctx, ref->Identifier());
  if (!top.ok()) return fail(ctx.done() ? ctx.err() : top.error());

  auto made = base::MakeTempDir(TempDir(), "zv-oci-");
  if (!made.ok()) return fail(made.error());
  TempTree tree{*made};
  auto layout = oci::Layout::Init(tree.path);
  if (!layout.ok()) return fail(layout.error());
  if (base::Status st = oci::AppendFromRegistry(ctx, reg, *layout, *top, options.parallel); !st.ok())
    return fail(ctx.done() ? ctx.err() : st.error());
  if (ctx.done()) return fail(ctx.err());
  auto digest = tarGzip(ctx, tree.path, destination);
  if (!digest.ok()) return fail(ctx.done() ? ctx.err() : digest.error());
  return digest;
}

}  // namespace zv::ocipull
