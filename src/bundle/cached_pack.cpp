#include "bundle/cached_pack.h"

#include <cerrno>

#include "base/context.h"
#include "base/fs.h"
#include "base/text.h"

namespace zv::bundle {
namespace {

constexpr size_t kMaxDockerignore = 16 << 20;

}  // namespace

CachedPack::CachedPack(const PackOptions& options, const std::string& dir,
                       const std::vector<std::string>& paths, const std::vector<std::string>& keep)
    : dir_(dir), spillAbove_(options.spillAbove), tempDir_(options.tempDir) {
  if (options.noCache) return;
  std::shared_ptr<packcache::Store> store =
      options.cache ? options.cache : packcache::Store::FromEnvironment();
  if (!store) return;
  packcache::ContextInput in;
  in.engine = archive::PieceEngine();
  in.gzip = options.gzip;
  in.keep = keep;
  std::string ignorePath = dir;
  if (ignorePath.empty() || ignorePath.back() != '/') ignorePath += '/';
  ignorePath += ".dockerignore";
  auto ignore = base::ReadRegularFile(base::Context::Background(), ignorePath, kMaxDockerignore);
  if (ignore.ok()) {
    in.dockerignore = std::move(*ignore);
  } else {
    const auto* pe = base::as<base::PathError>(ignore.error());
    // Packing reports any other failure.
    if (!pe || pe->op() != "open" || pe->errnum() != ENOENT) return;
  }
  stats_ = packcache::ReadEntryStats(dir, paths);
  entries_.reserve(stats_->size());
  for (const packcache::EntryStat& e : *stats_) {
    // Packing reports it when it reaches the entry.
    if (e.err) return;
    entries_.push_back(e.meta);
  }
  in.entries = &entries_;
  key_ = packcache::ContextKey(in);
  store_ = std::move(store);
  blocks_ = std::make_unique<packcache::Store::Blocks>(*store_);
}

CachedPack::~CachedPack() {
  if (!store_) return;
  if (added_ > 0) store_->settle(added_);
}

std::optional<PackedContext> CachedPack::find() {
  if (!store_) return std::nullopt;
  std::optional<packcache::CachedContext> hit = store_->findContext(key_, entries_, spillAbove_, tempDir_);
  if (!hit) return std::nullopt;
  PackedContext out;
  out.archive = hit->file ? SharedBytes(std::move(hit->file)) : SharedBytes(std::move(hit->memory));
  out.digest = std::move(hit->digest);
  for (auto& [path, bytes] : hit->largest) out.largest.push_back({std::move(path), bytes});
  packcache::Debug(fmt::format("pack cache: {}: archive from the cache ({} bytes, sha256:{})",
                               base::quote(dir_), out.archive.size(), out.digest));
  return out;
}

void CachedPack::save(const PackedContext& packed) {
  if (!store_) return;
  std::vector<std::pair<std::string, uint64_t>> largest;
  for (const PathSize& p : packed.largest) largest.emplace_back(p.path, p.bytes);
  const archive::SpillFile* file = packed.archive.file();
  added_ += store_->saveContext(key_, file ? std::string_view() : packed.archive.view(), file, packed.digest,
                                largest, blocks_.get());
  packcache::Debug(fmt::format("pack cache: {}: packed, {} blocks from the cache, {} stored",
                               base::quote(dir_), blocks_->found(), blocks_->stored()));
}

}  // namespace zv::bundle
