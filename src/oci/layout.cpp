#include "oci/layout.h"

#include <atomic>
#include <cerrno>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/file_info.h"
#include "base/files.h"
#include "base/fs.h"
#include "base/text.h"
#include "oci/digest.h"

namespace zv::oci {
namespace {

using ojson = nlohmann::ordered_json;

// A new file in the layout (which zv made itself, fresh): never an existing
// name or a symbolic link.
base::Status writeNewFile(const std::string& path, std::string_view data) {
  ZV_ASSIGN_OR_RETURN(base::Fd fd, base::CreateExclusive(path, 0644));
  ZV_TRY(base::WriteAll(fd.get(), data, path));
  return base::Close(fd, path);
}

base::Result<Descriptor> parseDescriptor(const nlohmann::json& j, std::string_view where) {
  if (!j.is_object()) return base::errorf("{}: a descriptor is not an object", where);
  Descriptor d;
  auto mt = j.find("mediaType");
  auto dg = j.find("digest");
  auto sz = j.find("size");
  if (mt != j.end() && mt->is_string()) d.mediaType = mt->get<std::string>();
  if (dg == j.end() || !dg->is_string() || !ValidDigest(dg->get<std::string>()))
    return base::errorf("{}: a descriptor's digest is not sha256: and 64 lower-case hex digits", where);
  d.digest = dg->get<std::string>();
  if (sz == j.end() || !sz->is_number_integer() || sz->get<int64_t>() < 0)
    return base::errorf("{}: descriptor {} has no valid size", where, d.digest);
  d.size = sz->get<int64_t>();
  return d;
}

// Layers that registries do not serve (Windows base layers).
bool nonDistributable(std::string_view mediaType) {
  return mediaType.find("foreign") != std::string_view::npos ||
         mediaType.find("nondistributable") != std::string_view::npos;
}

base::Status fetchAll(const base::Context& ctx, Registry& reg, Layout& layout,
                      const std::vector<Descriptor>& blobs, unsigned parallel) {
  if (blobs.empty()) return {};
  auto [inner, cancel] = base::Context::WithCancel(ctx);
  std::atomic<size_t> next{0};
  std::mutex mu;
  base::Error first;  // guarded by mu
  auto worker = [&, inner = inner, cancel = cancel] {
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= blobs.size() || inner.done()) return;
      base::Status st = reg.FetchBlob(inner, blobs[i], layout.BlobPath(blobs[i].digest));
      if (!st.ok()) {
        std::lock_guard lock(mu);
        if (!first) first = st.error();
        cancel();
        return;
      }
    }
  };
  {
    std::vector<std::jthread> threads;
    unsigned n = std::max(1u, std::min<unsigned>(parallel, static_cast<unsigned>(blobs.size())));
    for (unsigned t = 1; t < n; ++t) threads.emplace_back(worker);
    worker();
  }
  cancel();
  if (ctx.done()) return ctx.err();
  return first;
}

// An index whose entry is an index again: registries serve it, but the OCI
// tools refuse an image archive that holds one.
base::Error nestedIndex(const Manifest& index, const std::string& entry) {
  return base::errorf("manifest {}: entry {} is an image index itself, which an image archive cannot hold",
                      index.descriptor.digest, entry);
}

base::Status appendContent(const base::Context& ctx, Registry& reg, Layout& layout, const Manifest& m,
                           unsigned parallel) {
  ZV_ASSIGN_OR_RETURN(std::vector<Descriptor> children, Children(m));
  if (IsIndexMediaType(m.descriptor.mediaType)) {
    // Refused before anything is fetched, and again for an entry whose
    // declared type hid what it is.
    for (const Descriptor& child : children)
      if (IsIndexMediaType(child.mediaType)) return nestedIndex(m, child.digest);
    for (const Descriptor& child : children) {
      if (layout.HasBlob(child.digest)) continue;
      ZV_ASSIGN_OR_RETURN(Manifest cm, reg.FetchManifest(ctx, child.digest));
      if (cm.descriptor.size != child.size)
        return base::errorf("manifest {}: {} bytes, the index gives {}", child.digest, cm.descriptor.size,
                            child.size);
      if (IsIndexMediaType(cm.descriptor.mediaType)) return nestedIndex(m, child.digest);
      ZV_TRY(appendContent(ctx, reg, layout, cm, parallel));
    }
  } else {
    std::vector<Descriptor> wanted;
    std::set<std::string> seen;
    for (const Descriptor& d : children) {
      if (nonDistributable(d.mediaType) || layout.HasBlob(d.digest) || !seen.insert(d.digest).second)
        continue;
      wanted.push_back(d);
    }
    ZV_TRY(fetchAll(ctx, reg, layout, wanted, parallel));
  }
  return layout.WriteBlob(m.descriptor.digest, m.body);
}

}  // namespace

base::Result<Layout> Layout::Init(const std::string& dir) {
  Layout l(dir);
  for (const std::string& sub : {dir + "/blobs", dir + "/blobs/sha256"}) {
    base::Status made = base::MakeDir(sub, 0755);
    const auto* pe = made.ok() ? nullptr : base::as<base::PathError>(made.error());
    if (!made.ok() && !(pe && pe->errnum() == EEXIST)) return made.error();
  }
  ZV_TRY(writeNewFile(dir + "/oci-layout", R"({"imageLayoutVersion":"1.0.0"})"));
  ZV_TRY(l.writeIndex());
  return l;
}

std::string Layout::BlobPath(std::string_view digest) const {
  return dir_ + "/blobs/sha256/" + std::string(DigestHex(digest));
}

bool Layout::HasBlob(std::string_view digest) const {
  if (!ValidDigest(digest)) return false;
  return base::Stat(BlobPath(digest)).ok();
}

base::Status Layout::WriteBlob(std::string_view digest, std::string_view bytes) {
  if (!ValidDigest(digest)) return base::errorf("blob digest {} is not a sha256 digest", base::quote(digest));
  if (DigestOf(bytes) != digest) return base::errorf("blob {}: content does not match its digest", digest);
  // Named by its content: a blob already there holds these bytes.
  if (HasBlob(digest)) return {};
  return writeNewFile(BlobPath(digest), bytes);
}

base::Status Layout::Append(const Descriptor& d) {
  if (!ValidDigest(d.digest))
    return base::errorf("blob digest {} is not a sha256 digest", base::quote(d.digest));
  manifests_.push_back(d);
  return writeIndex();
}

base::Status Layout::writeIndex() const {
  ojson j;
  j["schemaVersion"] = 2;
  j["mediaType"] = std::string(kOCIIndex);
  ojson list = ojson::array();
  for (const Descriptor& d : manifests_) {
    ojson e;
    e["mediaType"] = d.mediaType;
    e["digest"] = d.digest;
    e["size"] = d.size;
    list.push_back(std::move(e));
  }
  j["manifests"] = std::move(list);
  // Rewritten whole on every Append: a failed write keeps the index before it.
  return base::ReplaceAtomically(dir_ + "/index.json", 0644, j.dump());
}

base::Result<std::vector<Descriptor>> Children(const Manifest& m) {
  const std::string where = "manifest " + m.descriptor.digest;
  nlohmann::json j = nlohmann::json::parse(m.body, nullptr, false);
  if (!j.is_object()) return base::errorf("{}: not a JSON object", where);
  std::vector<Descriptor> out;
  if (IsIndexMediaType(m.descriptor.mediaType)) {
    auto list = j.find("manifests");
    if (list == j.end() || !list->is_array()) return base::errorf("{}: no manifests list", where);
    for (const auto& e : *list) {
      ZV_ASSIGN_OR_RETURN(Descriptor d, parseDescriptor(e, where));
      if (!IsIndexMediaType(d.mediaType) && !IsImageMediaType(d.mediaType))
        return base::errorf("{}: entry {} has unsupported media type {}", where, d.digest,
                            base::quote(d.mediaType));
      out.push_back(std::move(d));
    }
    return out;
  }
  if (!IsImageMediaType(m.descriptor.mediaType))
    return base::errorf("{}: unsupported media type {}", where, base::quote(m.descriptor.mediaType));
  auto config = j.find("config");
  if (config == j.end()) return base::errorf("{}: no config", where);
  ZV_ASSIGN_OR_RETURN(Descriptor c, parseDescriptor(*config, where));
  out.push_back(std::move(c));
  if (auto layers = j.find("layers"); layers != j.end()) {
    if (!layers->is_array()) return base::errorf("{}: layers is not a list", where);
    for (const auto& e : *layers) {
      ZV_ASSIGN_OR_RETURN(Descriptor d, parseDescriptor(e, where));
      out.push_back(std::move(d));
    }
  }
  return out;
}

base::Status AppendFromRegistry(const base::Context& ctx, Registry& reg, Layout& layout, const Manifest& m,
                                unsigned parallel) {
  ZV_TRY(appendContent(ctx, reg, layout, m, parallel));
  return layout.Append(m.descriptor);
}

}  // namespace zv::oci
