// The on-disk pack cache's part in packing one context: the archive as stored
// when nothing changed, the compressed blocks that did not change otherwise, and
// keeping what was packed for next time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bundle/pack.h"
#include "packcache/store.h"

namespace zv::bundle {

class CachedPack {
 public:
  // Reads the metadata of every path (packing order) now, before any content is
  // read: the one lstat of each entry, which packing then takes for the headers.
  // Without a cache the object does nothing.
  CachedPack(const PackOptions& options, const std::string& dir, const std::vector<std::string>& paths,
             const std::vector<std::string>& keep);
  // Accounts what was added to the cache.
  ~CachedPack();
  CachedPack(const CachedPack&) = delete;
  CachedPack& operator=(const CachedPack&) = delete;

  // Each path's lstat, in packing order; null without a cache.
  const std::vector<packcache::EntryStat>* stats() const { return stats_ ? &*stats_ : nullptr; }
  // The context as stored, when its entries are unchanged.
  std::optional<PackedContext> find();
  // The block store for the gzip writer; null without a cache.
  archive::BlockStore* blocks() { return blocks_.get(); }
  // The output for the gzip writer: out, and with a cache a file in it that an
  // archive small enough to stay in memory is written to on the way.
  base::Writer& output(base::Writer& out);
  // Keeps a context just packed.
  void save(const PackedContext& packed);

 private:
  std::shared_ptr<packcache::Store> store_;
  std::unique_ptr<packcache::Store::Blocks> blocks_;
  class Tee;
  std::unique_ptr<Tee> tee_;
  std::string dir_, key_;
  std::optional<std::vector<packcache::EntryStat>> stats_;
  std::vector<packcache::EntryMeta> entries_;
  size_t spillAbove_;
  std::string tempDir_;
  uint64_t added_ = 0;
};

}  // namespace zv::bundle
