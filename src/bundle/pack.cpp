// Packing a build context.
//
// The walk collects the relative paths that .dockerignore keeps (an excluded
// directory is skipped whole, but for the way to a path the build must carry), sorts them by bytes, and then
// writes "./" and one entry per path. The tar stream is never held whole: each byte is hashed (SHA-256, the
// context's identity) and handed to the parallel gzip writer as it is produced. The
// compressed archive stays in memory up to a size and moves to a temporary file
// past it, so memory stays bounded whatever the context's size.
#include "bundle/pack.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/device.h"
#include "base/file_info.h"
#include "base/files.h"
#include "base/fs.h"
#include "base/text.h"
#include "bundle/cached_pack.h"

namespace zv::bundle {
namespace {

using archive::TarHeader;
using archive::TarType;
using archive::TarWriter;
using base::Fd;
using base::PathError;
using base::pathError;

// The most of a .dockerignore that is read into memory.
constexpr size_t kMaxDockerignore = 16 << 20;

// Paths packed whatever the rules say, and the directories that lead to them.
struct KeepSet {
  std::set<std::string, std::less<>> paths;
  std::set<std::string, std::less<>> dirs;

  explicit KeepSet(const std::vector<std::string>& keep) {
    for (const std::string& k : keep) {
      if (k.empty()) continue;
      paths.insert(k);
      for (size_t slash = k.find('/'); slash != std::string::npos; slash = k.find('/', slash + 1))
        dirs.insert(k.substr(0, slash));
    }
  }
};

// Depth-first, names of each directory in byte order; appends kept relative paths.
// Below a left-out directory (entered only on the way to a kept path) everything is
// left out, whatever a "!" pattern says.
base::Status walk(const base::Context& ctx, const std::string& root, const std::string& relDir,
                  const IgnoreMatcher* rules, const KeepSet& keep, bool leftOut,
                  std::vector<std::string>& out) {
  if (ctx.done()) return ctx.err();
  const std::string dirPath = relDir.empty() ? root : base::JoinPath(root, relDir);
  ZV_ASSIGN_OR_RETURN(std::vector<base::DirEntry> names, base::ReadDir(dirPath, "readdirent"));
  std::sort(names.begin(), names.end(),
            [](const base::DirEntry& a, const base::DirEntry& b) { return a.name < b.name; });
  for (const base::DirEntry& entry : names) {
    // Joined with "/" whatever the system's separator: the names are the tar
    // entries' already.
    std::string rel = relDir.empty() ? entry.name : relDir + "/" + entry.name;
    std::optional<base::FileType> type = entry.type;
    if (!type) {
      ZV_ASSIGN_OR_RETURN(base::FileInfo info, base::Lstat(base::JoinPath(root, rel)));
      type = info.type;
    }
    const bool isDir = *type == base::FileType::kDirectory;
    const bool excluded = leftOut || (rules && rules->matchesOrParentMatches(rel));
    if (excluded) {
      // The top-level Dockerfile travels whatever the rules say, and so do the kept
      // paths; a left-out directory on the way to one goes in bare.
      const bool kept = isDir ? keep.dirs.contains(rel) : rel == "Dockerfile" || keep.paths.contains(rel);
      if (!kept) continue;
    }
    out.push_back(rel);
    if (isDir) ZV_TRY(walk(ctx, root, rel, rules, keep, excluded, out));
  }
  return {};
}

}  // namespace

base::Result<std::optional<IgnoreMatcher>> loadDockerignore(const base::Context& ctx, std::string_view dir) {
  const std::string path = base::JoinPath(dir, ".dockerignore");
  auto content = base::ReadRegularFile(ctx, path, kMaxDockerignore);
  if (!content.ok()) {
    const auto* pe = base::as<PathError>(content.error());
    if (pe && pe->op() == "open" && pe->errnum() == ENOENT) return std::optional<IgnoreMatcher>();
    return content.error();
  }
  std::vector<IgnoreLine> lines = ReadIgnoreLines(*content);
  if (lines.empty()) return std::optional<IgnoreMatcher>();
  // Compiled one by one so that a refused pattern names its line.
  std::vector<std::string> patterns;
  for (const IgnoreLine& l : lines) {
    auto one = IgnoreMatcher::Compile({l.pattern});
    if (!one.ok()) return base::wrap(fmt::format("{}:{}", path, l.line), one.error());
    patterns.push_back(l.pattern);
  }
  ZV_ASSIGN_OR_RETURN(IgnoreMatcher m, IgnoreMatcher::Compile(patterns));
  if (m.empty()) return std::optional<IgnoreMatcher>();
  return std::optional<IgnoreMatcher>(std::move(m));
}

std::string EntryName(std::string_view rel, bool directory, char separator) {
  std::string name(rel);
  if (separator != '/') std::replace(name.begin(), name.end(), separator, '/');
  if (directory) name += '/';
  return name;
}

base::Status writeRoot(TarWriter& tw) {
  TarHeader h;
  h.name = "./";
  h.type = TarType::kDirectory;
  h.mode = 0755;
  return tw.writeHeader(h);
}

namespace {

// An entry read from the file system, ready to be written: the header, and for
// a small regular file its content, or the first failure.
struct Prepared {
  base::Error err;  // before the header: nothing is written
  TarHeader h;
  std::string full;
  bool read = false;  // content holds one read of the size plus one byte
  std::string content;
  base::Error readErr;  // after the header
};

// Regular files up to this size are read ahead of the tar writer.
constexpr uint64_t kReadAhead = 64 << 10;

// With pre, the entry's lstat (and link target) taken already.
Prepared prepareEntry(std::string_view dir, std::string_view rel, bool readContent,
                      const packcache::EntryStat* pre = nullptr) {
  Prepared p;
  p.full = base::JoinPath(dir, rel);
  const std::string& full = p.full;
  auto fail = [&](base::Error e) {
    p.err = std::move(e);
    return std::move(p);
  };
  if (pre && pre->err) return fail(pre->err);
  auto status = pre ? base::Result<base::FileInfo>(packcache::InfoOf(pre->meta)) : base::Lstat(full);
  if (!status.ok()) return fail(status.error());
  const base::FileInfo& st = *status;
  TarHeader& h = p.h;
  h.name = EntryName(rel, st.type == base::FileType::kDirectory, base::kPathSeparator);
  // Windows' made-up bits (base::PermissionsFromAttributes) arrive here as any other.
  h.mode = st.mode;
  switch (st.type) {
    case base::FileType::kRegular:
      h.type = TarType::kRegular;
      h.size = st.size;
      break;
    case base::FileType::kDirectory:
      h.type = TarType::kDirectory;
      break;
    case base::FileType::kSymlink: {
      h.type = TarType::kSymlink;
      auto target = pre ? base::Result<std::string>(pre->meta.linkTarget) : base::ReadLink(full);
      if (!target.ok()) return fail(target.error());
      h.linkname = std::move(*target);
      break;
    }
    case base::FileType::kCharDevice:
    case base::FileType::kBlockDevice:
      h.type = st.type == base::FileType::kCharDevice ? TarType::kCharDevice : TarType::kBlockDevice;
      h.devMajor = base::SplitDevice(st.device).major;
      h.devMinor = base::SplitDevice(st.device).minor;
      break;
    case base::FileType::kFifo:
      h.type = TarType::kFifo;
      break;
    case base::FileType::kSocket:
      return fail(base::errorf("tar: sockets not supported: {}", full));
    default:
      return fail(base::errorf("tar: unsupported file type: {}", full));
  }
  if (h.type != TarType::kRegular || !readContent || h.size > kReadAhead) return p;
  // As the copy would read it: not through a link, one byte more than the size.
  auto fd = base::OpenRead(full, {.followSymlinks = false, .nonBlocking = true});
  if (!fd.ok()) return fail(fd.error());
  p.read = true;
  p.content.resize(static_cast<size_t>(h.size) + 1);
  size_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd->get(), p.content.data() + got, p.content.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      p.readErr = pathError("read", full, errno);
      break;
    }
    got += static_cast<size_t>(n);
    // The end, or all that was asked for (a short read of a regular file is its end).
    if (n == 0 || got == p.content.size() || got == h.size) break;
  }
  p.content.resize(got);
  return p;
}

// Writes a prepared entry, adding a regular file's size to *bytes.
base::Status emitEntry(TarWriter& tw, Prepared& p, uint64_t* bytes) {
  if (p.err) return p.err;
  const TarHeader& h = p.h;
  if (h.type != TarType::kRegular) return tw.writeHeader(h);
  if (p.read) {
    ZV_TRY(tw.writeHeader(h));
    if (p.readErr) return p.readErr;
    ZV_TRY(tw.writeContent(p.content, p.full));
  } else {
    // A file swapped for a link since the lstat is not followed out of the tree.
    ZV_ASSIGN_OR_RETURN(Fd fd, base::OpenRead(p.full, {.followSymlinks = false, .nonBlocking = true}));
    // Something else put in its place since the lstat shows in the copy: a directory
    // fails to read, a FIFO or device yields a length other than the header's.
    ZV_TRY(tw.writeHeader(h));
    ZV_TRY(tw.copyFrom(fd.get(), p.full));
  }
  if (bytes) *bytes += h.size;
  return {};
}

// Prepares the entries of paths on a few threads ahead of the tar writer, which
// takes them in order. Small files cost four system calls each; spread over the
// threads, the writer is left with the writing. At most kWindow entries wait.
class ReadAhead {
 public:
  ReadAhead(const std::string& dir, const std::vector<std::string>& paths,
            const std::vector<packcache::EntryStat>* stats, unsigned threads)
      : dir_(dir), paths_(paths), stats_(stats), ring_(kWindow), ready_(kWindow, false) {
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { run(); });
  }
  ~ReadAhead() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    room_.notify_all();
    workers_.clear();  // joins
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Entry i, once prepared; i counts up from 0 by one.
  Prepared take(size_t i) {
    std::unique_lock l(mu_);
    if (!ready_[i % kWindow]) {
      waiting_ = true;
      got_.wait(l, [&] { return ready_[i % kWindow]; });
      waiting_ = false;
    }
    Prepared p = std::move(ring_[i % kWindow]);
    ready_[i % kWindow] = false;
    consumed_ = i + 1;
    // Readers wait for room a batch at a time.
    const bool wake = consumed_ % kBatch == 0;
    l.unlock();
    if (wake) room_.notify_all();
    return p;
  }

 private:
  static constexpr size_t kWindow = 512;
  static constexpr size_t kBatch = 16;  // divides kWindow

  // Claims kBatch entries at a time, so that the lock is taken once per batch.
  void run() {
    std::vector<Prepared> done;
    for (;;) {
      size_t first, end;
      {
        std::unique_lock l(mu_);
        room_.wait(l,
                   [&] { return stop_ || next_ >= paths_.size() || next_ + kBatch <= consumed_ + kWindow; });
        if (stop_ || next_ >= paths_.size()) return;
        first = next_;
        end = std::min(paths_.size(), first + kBatch);
        next_ = end;
      }
      done.clear();
      for (size_t i = first; i < end; ++i)
        done.push_back(prepareEntry(dir_, paths_[i], true, stats_ ? &(*stats_)[i] : nullptr));
      bool wake;
      {
        std::lock_guard l(mu_);
        for (size_t i = first; i < end; ++i) {
          ring_[i % kWindow] = std::move(done[i - first]);
          ready_[i % kWindow] = true;
        }
        wake = waiting_;
      }
      if (wake) got_.notify_one();
    }
  }

  const std::string& dir_;
  const std::vector<std::string>& paths_;
  const std::vector<packcache::EntryStat>* stats_;
  std::mutex mu_;  // guards everything below
  std::condition_variable got_, room_;
  std::vector<Prepared> ring_;
  std::vector<bool> ready_;
  size_t next_ = 0, consumed_ = 0;
  bool waiting_ = false;  // the writer waits for an entry
  bool stop_ = false;
  std::vector<std::jthread> workers_;  // last: joined first
};

// The kLargestPaths largest of the sizes, largest first, equal ones by path.
std::vector<PathSize> largestOf(const std::map<std::string, uint64_t>& sizes) {
  std::vector<PathSize> all;
  for (const auto& [path, bytes] : sizes) all.push_back({path, bytes});
  std::stable_sort(all.begin(), all.end(),
                   [](const PathSize& a, const PathSize& b) { return a.bytes > b.bytes; });
  if (all.size() > kLargestPaths) all.resize(kLargestPaths);
  return all;
}

}  // namespace

base::Status writeEntry(TarWriter& tw, std::string_view dir, std::string_view rel) {
  Prepared p = prepareEntry(dir, rel, false);
  return emitEntry(tw, p, nullptr);
}

base::Result<PackedContext> packContext(const base::Context& ctx, std::string_view dir,
                                        const PackOptions& options) {
  return packContext(ctx, dir, {}, options);
}

base::Result<PackedContext> packContext(const base::Context& ctx, std::string_view dirView,
                                        const std::vector<std::string>& keepPaths,
                                        const PackOptions& options) {
  const std::string dir(dirView);
  ZV_ASSIGN_OR_RETURN(base::FileInfo st, base::Stat(dir));
  if (st.type != base::FileType::kDirectory) return pathError("open", dir, ENOTDIR);

  ZV_ASSIGN_OR_RETURN(std::optional<IgnoreMatcher> rules, loadDockerignore(ctx, dir));
  std::vector<std::string> paths;
  const KeepSet keep(keepPaths);
  ZV_TRY(walk(ctx, dir, "", rules ? &*rules : nullptr, keep, false, paths));
  std::sort(paths.begin(), paths.end());
  // An unchanged context comes from the on-disk cache without a file read.
  CachedPack cached(options, dir, paths, keepPaths);
  if (std::optional<PackedContext> hit = cached.find()) {
    if (ctx.done()) return ctx.err();
    return std::move(*hit);
  }

  // Leaving early drops the output, and with it the archive so far (its file too).
  archive::SpillOutput gz(options.spillAbove, options.tempDir);
  archive::HashingGzipWriter sink(cached.output(gz), options.gzip, cached.blocks());
  TarWriter tw(sink);
  ZV_TRY(writeRoot(tw));
  // File bytes under each top-level path: a file's own, a directory's summed.
  std::map<std::string, uint64_t> sizes;
  // Leaving early stops the readers before paths goes.
  const unsigned readers =
      paths.size() < 64 ? 0 : std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
  std::optional<ReadAhead> ahead;
  const std::vector<packcache::EntryStat>* stats = cached.stats();
  if (readers > 0) ahead.emplace(dir, paths, stats, readers);
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& rel = paths[i];
    if (ctx.done()) return ctx.err();
    uint64_t bytes = 0;
    Prepared p = ahead ? ahead->take(i) : prepareEntry(dir, rel, false, stats ? &(*stats)[i] : nullptr);
    ZV_TRY(emitEntry(tw, p, &bytes));
    const size_t slash = rel.find('/');
    if (bytes > 0) sizes[slash == std::string::npos ? rel : rel.substr(0, slash + 1)] += bytes;
  }
  ZV_TRY(tw.close());
  if (ctx.done()) return ctx.err();
  ZV_TRY(sink.finish());
  SharedBytes archive = gz.inFile() ? SharedBytes(gz.takeFile()) : SharedBytes(gz.takeMemory());
  PackedContext packed{std::move(archive), sink.digest(), largestOf(sizes)};
  cached.save(packed);
  return packed;
}

base::Result<SharedPack> PackCache::pack(const base::Context& ctx, const std::string& dir,
                                         const std::vector<std::string>& keep, const PackOptions& options) {
  std::error_code ec;
  std::string real = std::filesystem::canonical(dir, ec).string();
  if (ec) real = dir;  // packing reports it
  std::vector<std::string> sortedKeep = keep;
  std::sort(sortedKeep.begin(), sortedKeep.end());
  sortedKeep.erase(std::unique(sortedKeep.begin(), sortedKeep.end()), sortedKeep.end());
  auto key = std::make_pair(std::move(real), std::move(sortedKeep));
  if (auto it = done_.find(key); it != done_.end()) return it->second;
  ZV_ASSIGN_OR_RETURN(PackedContext packed, packContext(ctx, dir, key.second, options));
  SharedPack shared{std::move(packed.archive), std::move(packed.digest), std::move(packed.largest)};
  return done_.emplace(std::move(key), std::move(shared)).first->second;
}

base::Result<std::vector<AdditionalContext>> additionalContexts(const base::Context& ctx,
                                                                const compose::Service& service,
                                                                const PackOptions& options,
                                                                PackCache* cache) {
  std::vector<AdditionalContext> out;
  if (!service.build) return out;
  PackCache local;
  PackCache& packs = cache ? *cache : local;
  // std::map iterates its keys in byte order already.
  for (const auto& [name, value] : service.build->additionalContexts) {
    AdditionalContext c;
    c.Name = name;
    if (compose::IsReferenceContext(value)) {
      c.Reference = value;
      out.push_back(std::move(c));
      continue;
    }
    c.Local = true;
    c.Dir = value;
    base::Result<SharedPack> packed = packs.pack(ctx, c.Dir, {}, options);
    if (ctx.done()) return ctx.err();
    if (!packed.ok())
      return base::wrapf(packed.error(), "additional context {}: {}", base::quote(name),
                         packed.error().message());
    c.SHA256 = std::move(packed->digest);
    c.TarGz = std::move(packed->archive);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace zv::bundle
