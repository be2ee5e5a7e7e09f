#include "bundle/cached_pack.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/context.h"
#include "base/fs.h"
#include "base/text.h"

namespace zv::bundle {
namespace {

constexpr size_t kMaxDockerignore = 16 << 20;

}  // namespace

// Copies what goes to the archive into a cache file, up to the size past which
// the archive moves to a file of its own (that one is linked into the cache).
// The disk write then overlaps compression instead of following it.
class CachedPack::Tee final : public base::Writer {
 public:
  Tee(base::Writer& out, base::TempFile file, size_t limit)
      : out_(out), file_(std::move(file)), limit_(limit) {}
  ~Tee() override { drop(); }

  base::Status write(std::string_view data) override {
    ZV_TRY(out_.write(data));
    if (file_.fd.get() < 0) return {};
    size_ += data.size();
    if (size_ > limit_ || !base::WriteAll(file_.fd.get(), data, file_.path)) drop();
    return {};
  }
  // The file, closed, when it holds everything written; else empty.
  std::string finish(size_t size) {
    if (file_.fd.get() < 0 || size_ != size || !base::Close(file_.fd, file_.path)) {
      drop();
      return {};
    }
    return std::exchange(file_.path, {});
  }

 private:
  void drop() {
    if (file_.fd.get() >= 0) (void)base::Close(file_.fd, file_.path);
    if (!file_.path.empty()) (void)::unlink(file_.path.c_str());
    file_.path.clear();
  }
  base::Writer& out_;
  base::TempFile file_;
  size_t limit_;
  uint64_t size_ = 0;
};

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
  const std::string ignorePath = base::JoinPath(dir, ".dockerignore");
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

base::Writer& CachedPack::output(base::Writer& out) {
  if (!store_) return out;
  auto file = store_->newArchiveFile();
  if (!file.ok()) return out;
  tee_ = std::make_unique<Tee>(out, std::move(*file), spillAbove_);
  return *tee_;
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
  const std::string written = tee_ && !file ? tee_->finish(packed.archive.size()) : std::string();
  tee_.reset();
  added_ += store_->saveContext(key_, file ? std::string_view() : packed.archive.view(), file, packed.digest,
                                largest, blocks_.get(), written);
  packcache::Debug(fmt::format("pack cache: {}: packed, {} blocks from the cache, {} stored",
                               base::quote(dir_), blocks_->found(), blocks_->stored()));
}

}  // namespace zv::bundle
