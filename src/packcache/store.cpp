// Layout under the cache directory:
//   contexts/<key>.tgz   a packed context's archive, exactly as packed
//   contexts/<key>.idx   where its compressed gzip blocks lie in it, and their keys
//   contexts/<key>.meta  its tar digest, largest paths, write time and checks
//   lock, size           the eviction lock and the running size count
// A block's piece is found through the indexes of every context in the cache and
// read from that context's archive: the archive is the concatenation of its
// pieces between the gzip header and trailer, so a pack writes it once, and an
// index. Every file is written under a temporary name and renamed into place, so
// a reader sees a whole file or none. Nothing is flushed to disk: a file cut short
// by a crash fails its own check (a piece its CRC) and counts as a miss. Files are
// never changed in place, so a hard link to one is a stable snapshot. Last use is
// the archive's mtime, set on every hit; a context's files are evicted together.
#include "packcache/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include <zlib.h>

#include "base/env.h"
#include "base/files.h"
#include "base/fs.h"
#include "base/random.h"
#include "base/text.h"

namespace zv::packcache {
namespace {

constexpr std::string_view kMetaMagic = "zv-pack-cache-context 1";
constexpr std::string_view kIndexMagic = "zv-pack-cache-pieces 1\n";
constexpr size_t kIndexHead = kIndexMagic.size() + 8 + 8;  // magic, archive size, count
constexpr size_t kIndexEntry = 32 + 8 + 4 + 4 + 4 + 4;     // key, offset, length, CRCs, flags
constexpr uint32_t kRawPiece = 1;                          // flags: the block's bytes, stored
constexpr size_t kMaxIndex = 256 << 20;
constexpr size_t kMaxMeta = 64 << 10;
// A temporary file this old belongs to no running pack.
constexpr int64_t kStaleSec = 24 * 3600;

std::string join(const std::string& a, std::string_view b) {
  std::string p = a;
  if (p.empty() || p.back() != '/') p += '/';
  p += b;
  return p;
}

// Creates path and its missing parents with mode.
bool makeDirs(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0 || errno == EEXIST) return true;
  if (errno != ENOENT) return false;
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return false;
  if (!makeDirs(path.substr(0, slash), mode)) return false;
  return ::mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

std::string hexOf(std::string_view b) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::optional<std::string> unhex(std::string_view h) {
  if (h.size() % 2) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < h.size(); i += 2) {
    const int a = nib(h[i]), b = nib(h[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out += static_cast<char>(a * 16 + b);
  }
  return out;
}

std::optional<std::string> readSmall(const std::string& path, size_t limit) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) return std::nullopt;
  }
  return out;
}

// Writes data under a temporary name in dir, then renames it to path.
base::Status writeFile(const std::string& dir, const std::string& path, std::string_view data) {
  ZV_ASSIGN_OR_RETURN(base::TempFile t, base::CreateTemp(dir, ".tmp-", "", 0600));
  base::Status st = base::WriteAll(t.fd.get(), data, t.path);
  if (st) st = base::Close(t.fd, t.path);
  if (st) st = base::Rename(t.path, path);
  if (!st) (void)::unlink(t.path.c_str());
  return st;
}

// A random name for a hard link in dir.
std::string linkName(const std::string& dir, std::string_view prefix) {
  unsigned char r[8] = {};
  (void)base::RandomBytes(r, sizeof r);
  return join(dir, std::string(prefix) + hexOf(std::string_view(reinterpret_cast<char*>(r), sizeof r)));
}

// A read-only mapping of a whole file.
class Mapping {
 public:
  Mapping(int fd, size_t size) : size_(size) {
    if (size == 0) return;
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) p_ = p;
  }
  ~Mapping() {
    if (p_) ::munmap(p_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  bool ok() const { return p_ || size_ == 0; }
  std::string_view view() const {
    return p_ ? std::string_view(static_cast<char*>(p_), size_) : std::string_view();
  }

 private:
  void* p_ = nullptr;
  size_t size_;
};

struct Meta {
  std::string key, digest, check;
  uint64_t size = 0;
  int64_t written = 0;
  std::vector<std::pair<std::string, uint64_t>> largest;
};

std::string encodeMeta(const Meta& m) {
  std::string body = fmt::format("{}\nkey {}\ndigest {}\narchive {} {}\nwritten {}\n", kMetaMagic, m.key,
                                 m.digest, m.size, m.check, m.written);
  for (const auto& [path, bytes] : m.largest) body += fmt::format("largest {} {}\n", bytes, hexOf(path));
  return body + fmt::format("sum {}\n", Sha256Hex(body));
}

std::optional<Meta> decodeMeta(std::string_view text) {
  const size_t sumAt = text.rfind("sum ");
  if (sumAt == std::string_view::npos || text.empty() || text.back() != '\n') return std::nullopt;
  const std::string_view body = text.substr(0, sumAt);
  if (text.substr(sumAt + 4, text.size() - sumAt - 5) != Sha256Hex(body)) return std::nullopt;
  Meta m;
  size_t pos = 0;
  bool first = true;
  while (pos < body.size()) {
    const size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) return std::nullopt;
    const std::string line(body.substr(pos, nl - pos));
    pos = nl + 1;
    if (first) {
      if (line != kMetaMagic) return std::nullopt;
      first = false;
      continue;
    }
    char a[200] = {};
    unsigned long long n = 0;
    long long w = 0;
    if (std::sscanf(line.c_str(), "key %199s", a) == 1) {
      m.key = a;
    } else if (std::sscanf(line.c_str(), "digest %199s", a) == 1) {
      m.digest = a;
    } else if (std::sscanf(line.c_str(), "archive %llu %199s", &n, a) == 2) {
      m.size = n;
      m.check = a;
    } else if (std::sscanf(line.c_str(), "written %lld", &w) == 1) {
      m.written = w;
    } else if (line.rfind("largest ", 0) == 0) {
      const size_t sp = line.find(' ', 8);
      if (sp == std::string::npos) return std::nullopt;
      auto path = unhex(std::string_view(line).substr(sp + 1));
      if (!path) return std::nullopt;
      m.largest.emplace_back(std::move(*path), std::strtoull(line.c_str() + 8, nullptr, 10));
    } else {
      return std::nullopt;
    }
  }
  if (first || m.key.empty() || m.digest.size() != 64 || m.check.size() != 64) return std::nullopt;
  return m;
}

void putLE32(char* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
}

uint32_t getLE32(const char* b) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(static_cast<unsigned char>(b[i])) << (8 * i);
  return v;
}

void putLE64(char* b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
}

uint64_t getLE64(const char* b) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t(static_cast<unsigned char>(b[i])) << (8 * i);
  return v;
}

using Piece = Store::Blocks::Piece;

// An index: magic, the archive's size and the count, then per piece its key,
// offset, length, CRC-32s (piece, data) and flags, all little-endian, then the
// SHA-256 of everything before.
std::string encodeIndex(uint64_t archiveSize, const std::vector<Piece>& pieces) {
  std::string out(kIndexHead + pieces.size() * kIndexEntry, '\0');
  std::memcpy(out.data(), kIndexMagic.data(), kIndexMagic.size());
  putLE64(out.data() + kIndexMagic.size(), archiveSize);
  putLE64(out.data() + kIndexMagic.size() + 8, pieces.size());
  char* e = out.data() + kIndexHead;
  for (const Piece& p : pieces) {
    std::memcpy(e, p.key.data(), 32);
    putLE64(e + 32, p.offset);
    putLE32(e + 40, p.length);
    putLE32(e + 44, p.pieceCrc);
    putLE32(e + 48, p.crc);
    putLE32(e + 52, p.raw ? kRawPiece : 0);
    e += kIndexEntry;
  }
  return out + *unhex(Sha256Hex(out));
}

struct IndexFile {
  uint64_t archiveSize = 0;
  std::vector<Piece> pieces;
};

std::optional<IndexFile> decodeIndex(std::string_view text) {
  if (text.size() < kIndexHead + 32 || !text.starts_with(kIndexMagic)) return std::nullopt;
  const std::string_view body = text.substr(0, text.size() - 32);
  if (unhex(Sha256Hex(body)) != text.substr(body.size())) return std::nullopt;
  IndexFile f;
  f.archiveSize = getLE64(text.data() + kIndexMagic.size());
  const uint64_t count = getLE64(text.data() + kIndexMagic.size() + 8);
  if (count != (body.size() - kIndexHead) / kIndexEntry || (body.size() - kIndexHead) % kIndexEntry != 0)
    return std::nullopt;
  f.pieces.reserve(static_cast<size_t>(count));
  for (const char* e = body.data() + kIndexHead; e < body.data() + body.size(); e += kIndexEntry) {
    Piece p{.key = std::string(e, 32),
            .offset = getLE64(e + 32),
            .length = getLE32(e + 40),
            .pieceCrc = getLE32(e + 44),
            .crc = getLE32(e + 48),
            .raw = (getLE32(e + 52) & kRawPiece) != 0};
    if ((getLE32(e + 52) & ~kRawPiece) != 0 || p.offset > f.archiveSize ||
        p.length > f.archiveSize - p.offset)
      return std::nullopt;
    f.pieces.push_back(std::move(p));
  }
  return f;
}

bool isOff(const std::string& v) {
  std::string l;
  for (char c : v) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return l == "off" || l == "0" || l == "false" || l == "no";
}

}  // namespace

void Debug(std::string_view line) {
  const std::string v = base::Getenv("ZV_DEBUG");
  if (v.empty() || v == "0") return;
  const std::string text = fmt::format("zv: debug: {}\n", line);
  (void)base::WriteAll(2, text, "stderr");
}

std::optional<Settings> SettingsFromEnvironment() {
  if (isOff(base::Getenv("ZV_CACHE"))) return std::nullopt;
  Settings s;
  if (std::string d = base::Getenv("ZV_CACHE_HOME"); !d.empty()) {
    s.dir = d;
  } else if (std::string x = base::Getenv("XDG_CACHE_HOME"); !x.empty() && x[0] == '/') {
    s.dir = join(x, "zv");
  } else if (std::string h = base::Getenv("HOME"); !h.empty()) {
    s.dir = join(join(h, ".cache"), "zv");
  } else {
    return std::nullopt;
  }
  if (std::string m = base::Getenv("ZV_CACHE_MAX"); !m.empty()) {
    if (auto v = ParseSize(m))
      s.maxBytes = *v;
    else
      Debug(fmt::format("pack cache: ZV_CACHE_MAX {} is not a size; using {} bytes", base::quote(m),
                        s.maxBytes));
  }
  return s;
}

base::Result<std::shared_ptr<Store>> Store::Open(Settings settings) {
  const std::string& d = settings.dir;
  if (d.empty()) return base::newError("pack cache: no directory");
  for (const std::string& sub : {d, join(d, "contexts")})
    if (!makeDirs(sub, 0700)) return base::pathError("mkdir", sub, errno);
  if (::access(d.c_str(), W_OK | X_OK) != 0) return base::pathError("access", d, errno);
  return std::shared_ptr<Store>(new Store(std::move(settings)));
}

std::shared_ptr<Store> Store::FromEnvironment() {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<Store>> opened;
  std::optional<Settings> s = SettingsFromEnvironment();
  if (!s) return nullptr;
  const std::string id = fmt::format("{}\n{}", s->dir, s->maxBytes);
  std::lock_guard l(mu);
  if (auto it = opened.find(id); it != opened.end()) return it->second;
  auto store = Open(std::move(*s));
  if (!store.ok()) Debug(fmt::format("pack cache: not used: {}", store.error().message()));
  return opened[id] = store.ok() ? *store : nullptr;
}

int64_t Store::now() const {
  if (s_.now) return s_.now();
  struct timespec t;
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t.tv_sec;
}

std::string Store::contextPath(const std::string& key, std::string_view ext) const {
  return join(join(s_.dir, "contexts"), key + std::string(ext));
}

void Store::removeContext(const std::string& key) {
  (void)::unlink(contextPath(key, ".meta").c_str());
  (void)::unlink(contextPath(key, ".idx").c_str());
  (void)::unlink(contextPath(key, ".tgz").c_str());
}

std::optional<CachedContext> Store::findContext(const std::string& key, const std::vector<EntryMeta>& entries,
                                                size_t spillAbove, const std::string& tempDir) {
  const std::string metaPath = contextPath(key, ".meta"), tgzPath = contextPath(key, ".tgz");
  std::optional<std::string> text = readSmall(metaPath, kMaxMeta);
  if (!text) return std::nullopt;
  std::optional<Meta> meta = decodeMeta(*text);
  if (!meta || meta->key != key) {
    Debug(fmt::format("pack cache: removing damaged entry {}", metaPath));
    removeContext(key);
    return std::nullopt;
  }
  for (const EntryMeta& e : entries) {
    if (IsRacy(e, meta->written)) {
      Debug(
          fmt::format("pack cache: {} changed as the entry was written; packing again", base::quote(e.path)));
      return std::nullopt;
    }
  }
  // A large archive is handed over as a hard link of its own (files are never
  // changed in place), checked through that link.
  const bool large = meta->size > spillAbove;
  std::string path = tgzPath, link;
  if (large) {
    link = linkName(tempDir.empty() ? archive::TempDir() : tempDir, "zv-pack-");
    if (::link(tgzPath.c_str(), link.c_str()) == 0)
      path = link;
    else
      link.clear();
  }
  auto dropLink = [&] {
    if (!link.empty()) (void)::unlink(link.c_str());
  };
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    dropLink();
    removeContext(key);
    return std::nullopt;
  }
  Mapping map(fd.get(), static_cast<size_t>(st.st_size));
  if (static_cast<uint64_t>(st.st_size) != meta->size || !map.ok() ||
      ChunkedDigest(map.view()) != meta->check) {
    Debug(fmt::format("pack cache: removing damaged entry {}", tgzPath));
    dropLink();
    removeContext(key);
    return std::nullopt;
  }
  CachedContext out;
  out.digest = meta->digest;
  out.largest = meta->largest;
  if (!large) {
    try {
      out.memory.append(map.view());
    } catch (const std::bad_alloc&) {
      return std::nullopt;
    }
  } else if (!link.empty()) {
    auto f = archive::SpillFile::Adopt(link);
    if (!f.ok()) {
      dropLink();
      return std::nullopt;
    }
    out.file = std::move(*f);
  } else {
    // No hard links here: a copy, from the checked mapping.
    auto f = archive::SpillFile::Create(tempDir, "zv-pack-");
    if (!f.ok() || !(*f)->append(map.view())) return std::nullopt;
    out.file = std::move(*f);
  }
  (void)::utimensat(AT_FDCWD, metaPath.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  (void)::futimens(fd.get(), nullptr);
  ++contextsFound_;
  return out;
}

uint64_t Store::saveContext(const std::string& key, std::string_view memory, const archive::SpillFile* file,
                            const std::string& digest,
                            const std::vector<std::pair<std::string, uint64_t>>& largest,
                            const Blocks* blocks, const std::string& written) {
  const std::string dir = join(s_.dir, "contexts");
  const std::string tgzPath = contextPath(key, ".tgz");
  Meta m;
  m.key = key;
  m.digest = digest;
  base::Status st;
  if (file) {
    // Mapped here, not through the file's own view, which would stay mapped as
    // long as the archive lives.
    base::Fd in(::open(file->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) return 0;
    const Mapping map(in.get(), static_cast<size_t>(file->size()));
    if (!map.ok()) return 0;
    const std::string_view bytes = map.view();
    m.size = file->size();
    m.check = ChunkedDigest(bytes);
    // A hard link where the file systems allow, else a copy.
    const std::string tmp = linkName(dir, ".tmp-");
    if (::link(file->path().c_str(), tmp.c_str()) == 0) {
      st = base::Rename(tmp, tgzPath);
      if (!st) (void)::unlink(tmp.c_str());
    } else {
      st = writeFile(dir, tgzPath, bytes);
    }
  } else {
    m.size = memory.size();
    m.check = ChunkedDigest(memory);
    if (!written.empty()) {
      st = base::Rename(written, tgzPath);
      if (!st) (void)::unlink(written.c_str());
    } else {
      st = writeFile(dir, tgzPath, memory);
    }
  }
  uint64_t indexBytes = 0;
  if (st && blocks && !blocks->placed_.empty()) {
    const std::string index = encodeIndex(m.size, blocks->placed_);
    st = writeFile(dir, contextPath(key, ".idx"), index);
    indexBytes = index.size();
  }
  // The write time is taken after every entry was read.
  m.written = now();
  m.largest = largest;
  const std::string text = encodeMeta(m);
  if (st) st = writeFile(dir, contextPath(key, ".meta"), text);
  if (!st) {
    Debug(fmt::format("pack cache: not stored: {}", st.error().message()));
    return 0;
  }
  ++contextsStored_;
  if (blocks) blocksStored_ += blocks->stored();
  return m.size + indexBytes + text.size();
}

// Where each piece of the cache's contexts lies; read once per pack, on the
// first block it asks for.
struct Store::Blocks::Index {
  struct Source {
    std::string path;  // the archive
    uint64_t size = 0;
    int fd = -1;
    bool opened = false, usable = false;
  };
  struct Loc {
    size_t source;
    uint64_t offset;
    uint32_t length, pieceCrc, crc;
    bool raw;
  };
  std::mutex mu;  // guards the sources' fd, opened and usable
  std::vector<Source> sources;
  std::unordered_map<std::string, Loc> pieces;  // by binary key

  ~Index() {
    for (Source& s : sources)
      if (s.fd >= 0) ::close(s.fd);
  }

  // The source's descriptor, opened and its size checked once; -1 when unusable.
  int open(size_t i) {
    std::lock_guard l(mu);
    Source& s = sources[i];
    if (!s.opened) {
      s.opened = true;
      s.fd = ::open(s.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      struct stat st;
      s.usable = s.fd >= 0 && ::fstat(s.fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == s.size;
      if (s.fd >= 0 && !s.usable) Debug(fmt::format("pack cache: {} is not the size its index says", s.path));
      // In use: kept from eviction a while longer.
      if (s.usable) (void)::futimens(s.fd, nullptr);
    }
    return s.usable ? s.fd : -1;
  }
  void drop(size_t i) {
    std::lock_guard l(mu);
    sources[i].usable = false;
  }
};

Store::Blocks::Blocks(Store& store) : store_(store) {}
Store::Blocks::~Blocks() = default;

void Store::Blocks::readIndexes() {
  index_ = std::make_unique<Index>();
  const std::string dir = join(store_.s_.dir, "contexts");
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n.size() > 4 && n.ends_with(".idx") && !n.starts_with(".")) names.emplace_back(n);
  }
  ::closedir(d);
  // The same order in every process: a piece held by two contexts comes from the first.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string path = join(dir, n);
    std::optional<std::string> text = readSmall(path, kMaxIndex);
    if (!text) continue;
    std::optional<IndexFile> idx = decodeIndex(*text);
    if (!idx) {
      Debug(fmt::format("pack cache: removing damaged index {}", path));
      (void)::unlink(path.c_str());
      continue;
    }
    const size_t source = index_->sources.size();
    index_->sources.push_back(
        {.path = join(dir, n.substr(0, n.size() - 4) + ".tgz"), .size = idx->archiveSize});
    for (const Piece& p : idx->pieces)
      index_->pieces.try_emplace(p.key, Index::Loc{source, p.offset, p.length, p.pieceCrc, p.crc, p.raw});
  }
}

base::Result<base::TempFile> Store::newArchiveFile() const {
  return base::CreateTemp(join(s_.dir, "contexts"), ".tmp-", "", 0600);
}

bool Store::Blocks::load(const archive::BlockInput& in, std::string& key, std::vector<char>& piece,
                         size_t& len, uint32_t& crc, bool& raw) {
  key = BlockKey(in);
  std::call_once(indexed_, [this] { readIndexes(); });
  auto it = index_->pieces.find(*unhex(key));
  if (it == index_->pieces.end()) return false;
  const Index::Loc& at = it->second;
  // A piece is never much larger than its block.
  if (at.length > 2 * in.data.size() + 4096) return false;
  const int fd = index_->open(at.source);
  if (fd < 0) return false;
  if (!at.raw) {
    if (piece.size() < at.length) piece.resize(at.length);
    size_t got = 0;
    while (got < at.length) {
      const ssize_t n = ::pread(fd, piece.data() + got, at.length - got, static_cast<off_t>(at.offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got != at.length ||
        crc32(0, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(at.length)) != at.pieceCrc) {
      Debug(fmt::format("pack cache: damaged piece in {}", index_->sources[at.source].path));
      index_->drop(at.source);
      return false;
    }
    len = at.length;
  }
  raw = at.raw;
  crc = at.crc;
  ++found_;
  ++store_.blocksFound_;
  return true;
}

void Store::Blocks::placed(const archive::PlacedBlock& b) {
  std::optional<std::string> key = unhex(b.key);
  if (!key || key->size() != 32 || b.piece.size() > UINT32_MAX) return;
  placed_.push_back({.key = std::move(*key),
                     .offset = b.offset,
                     .length = static_cast<uint32_t>(b.piece.size()),
                     .pieceCrc = b.pieceCrc,
                     .crc = b.crc,
                     .raw = b.raw});
  if (!b.found) ++stored_;
}

namespace {

struct Found {
  int64_t used;  // mtime, ns
  std::string path;
  uint64_t bytes;
};

// Every entry file below dir (two levels at most); stale temporaries are removed.
void scan(const std::string& dir, int depth, int64_t nowSec, std::vector<Found>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    const std::string p = join(dir, n);
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth > 0) scan(p, depth - 1, nowSec, out);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    if (n.starts_with(".tmp-")) {
      if (st.st_mtim.tv_sec + kStaleSec < nowSec) (void)::unlink(p.c_str());
      continue;
    }
    out.push_back({int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, p, uint64_t(st.st_size)});
  }
  ::closedir(d);
}

}  // namespace

uint64_t Store::size() const {
  std::vector<Found> all;
  scan(join(s_.dir, "contexts"), 0, now(), all);
  scan(join(s_.dir, "blocks"), 1, now(), all);  // one file per block, from an older zv
  uint64_t total = 0;
  for (const Found& f : all) total += f.bytes;
  return total;
}

uint64_t Store::evict(uint64_t target) {
  std::vector<Found> all;
  const int64_t t = now();
  scan(join(s_.dir, "contexts"), 0, t, all);
  scan(join(s_.dir, "blocks"), 1, t, all);
  uint64_t total = 0;
  for (const Found& f : all) total += f.bytes;
  if (total <= target) return total;
  // A context's archive, index and meta go together, when the newest of them was used.
  struct Group {
    int64_t used = 0;
    uint64_t bytes = 0;
    std::vector<std::string> paths;
  };
  std::map<std::string, Group> groups;
  for (Found& f : all) {
    const size_t slash = f.path.find_last_of('/'), dot = f.path.find('.', slash + 1);
    Group& g = groups[dot == std::string::npos ? f.path : f.path.substr(0, dot)];
    g.used = std::max(g.used, f.used);
    g.bytes += f.bytes;
    g.paths.push_back(std::move(f.path));
  }
  std::vector<Group*> order;
  for (auto& [stem, g] : groups) order.push_back(&g);
  std::sort(order.begin(), order.end(), [](const Group* a, const Group* b) { return a->used < b->used; });
  // The meta first: a reader that finds it finds the archive too.
  auto rank = [](const std::string& p) { return p.ends_with(".meta") ? 0 : p.ends_with(".idx") ? 1 : 2; };
  for (Group* g : order) {
    if (total <= target) break;
    std::sort(g->paths.begin(), g->paths.end(),
              [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
    bool gone = true;
    for (const std::string& p : g->paths) gone = (::unlink(p.c_str()) == 0 || errno == ENOENT) && gone;
    if (gone) total -= g->bytes;
  }
  return total;
}

void Store::settle(uint64_t added) {
  const std::string lockPath = join(s_.dir, "lock"), sizePath = join(s_.dir, "size");
  auto lock = base::OpenLockFile(lockPath, 0600);
  if (!lock.ok()) {
    Debug(fmt::format("pack cache: {}", lock.error().message()));
    return;
  }
  if (base::Status st = base::LockFile(lock->get(), base::Lock::Exclusive, true, lockPath); !st) {
    Debug(fmt::format("pack cache: {}", st.error().message()));
    return;
  }
  // The count drifts upwards at worst (entries removed as damaged, written twice at
  // once): a scan settles it whenever it passes the bound.
  uint64_t total = 0;
  std::optional<std::string> text = readSmall(sizePath, 64);
  std::optional<uint64_t> counted = text ? ParseSize(text->substr(0, text->find('\n'))) : std::nullopt;
  total = counted ? *counted + added : size();
  if (total > s_.maxBytes) {
    total = evict(s_.maxBytes / 10 * 9);
    Debug(fmt::format("pack cache: evicted down to {} bytes", total));
  }
  if (base::Status st = writeFile(s_.dir, sizePath, fmt::format("{}\n", total)); !st)
    Debug(fmt::format("pack cache: {}", st.error().message()));
}

}  // namespace zv::packcache
