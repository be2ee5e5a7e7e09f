// Layout under the cache directory:
//   contexts/<key>.tgz   a packed context's archive, exactly as packed
//   contexts/<key>.meta  its tar digest, largest paths, write time and checks
//   blocks/<kk>/<key>    one compressed gzip block: the piece, then a trailer
//   lock, size           the eviction lock and the running size count
// Every file is written under a temporary name and renamed into place, so a
// reader sees a whole file or none. Nothing is flushed to disk: a file cut short
// by a crash fails its own check, is removed and counts as a miss. Files are
// never changed in place, so a hard link to one is a stable snapshot. Last use is
// the file's mtime, set on every hit.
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

#include "base/env.h"
#include "base/files.h"
#include "base/fs.h"
#include "base/random.h"
#include "base/text.h"

namespace zv::packcache {
namespace {

constexpr std::string_view kMetaMagic = "zv-pack-cache-context 1";
constexpr std::string_view kBlockMagic = "zvblock1";
constexpr size_t kBlockTrailer = 8 + 4 + 4 + 32;  // magic, crc, flags, check
constexpr uint32_t kRawPiece = 1;                 // flags: the block's bytes, stored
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

// The check of a block file: over its key, piece, CRC and flags.
std::string blockCheck(const std::string& key, std::string_view piece, uint32_t crc, uint32_t flags) {
  std::string all;
  all.reserve(key.size() + piece.size() + 8);
  all += key;
  all += piece;
  char c[8];
  putLE32(c, crc);
  putLE32(c + 4, flags);
  all.append(c, 8);
  return *unhex(Sha256Hex(all));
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
  for (const std::string& sub : {d, join(d, "contexts"), join(d, "blocks")})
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

std::string Store::blockPath(const std::string& key) const {
  return join(join(join(s_.dir, "blocks"), key.substr(0, 2)), key);
}

std::string Store::contextPath(const std::string& key, std::string_view ext) const {
  return join(join(s_.dir, "contexts"), key + std::string(ext));
}

void Store::removeContext(const std::string& key) {
  (void)::unlink(contextPath(key, ".meta").c_str());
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
                            const std::vector<std::pair<std::string, uint64_t>>& largest) {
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
    st = writeFile(dir, tgzPath, memory);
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
  return m.size + text.size();
}

bool Store::Blocks::load(const archive::BlockInput& in, std::string& key, std::vector<char>& piece,
                         size_t& len, uint32_t& crc, bool& raw) {
  key = BlockKey(in);
  const std::string path = store_.blockPath(key);
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat st;
  // A piece is never much larger than its block.
  if (::fstat(fd.get(), &st) != 0) return false;
  auto damaged = [&] {
    Debug(fmt::format("pack cache: removing damaged block {}", path));
    (void)::unlink(path.c_str());
    return false;
  };
  if (static_cast<uint64_t>(st.st_size) < kBlockTrailer ||
      static_cast<uint64_t>(st.st_size) > 2 * in.data.size() + 4096 + kBlockTrailer)
    return damaged();
  const size_t total = static_cast<size_t>(st.st_size);
  std::string buf(total, '\0');
  size_t got = 0;
  while (got < total) {
    ssize_t n = ::read(fd.get(), buf.data() + got, total - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  const size_t pieceLen = total - kBlockTrailer;
  const char* t = buf.data() + pieceLen;
  if (got != total || std::string_view(t, 8) != kBlockMagic ||
      blockCheck(key, std::string_view(buf.data(), pieceLen), getLE32(t + 8), getLE32(t + 12)) !=
          std::string_view(t + 16, 32) ||
      (getLE32(t + 12) & ~kRawPiece) != 0 || ((getLE32(t + 12) & kRawPiece) && pieceLen != 0)) {
    return damaged();
  }
  raw = (getLE32(t + 12) & kRawPiece) != 0;
  if (piece.size() < pieceLen) piece.resize(pieceLen);
  if (pieceLen > 0) std::memcpy(piece.data(), buf.data(), pieceLen);
  len = pieceLen;
  crc = getLE32(t + 8);
  (void)::futimens(fd.get(), nullptr);
  ++found_;
  ++store_.blocksFound_;
  return true;
}

void Store::Blocks::save(const std::string& key, std::string_view piece, uint32_t crc, bool raw) {
  if (failed_) return;
  if (raw) piece = {};
  const uint32_t flags = raw ? kRawPiece : 0;
  std::string buf;
  buf.reserve(piece.size() + kBlockTrailer);
  buf += piece;
  buf += kBlockMagic;
  char c[8] = {};
  putLE32(c, crc);
  putLE32(c + 4, flags);
  buf.append(c, 8);
  buf += blockCheck(key, piece, crc, flags);
  const std::string path = store_.blockPath(key);
  const std::string dir = path.substr(0, path.find_last_of('/'));
  base::Status st = writeFile(dir, path, buf);
  if (!st && ::mkdir(dir.c_str(), 0700) == 0) st = writeFile(dir, path, buf);
  if (!st) {
    if (!failed_.exchange(true))
      Debug(fmt::format("pack cache: blocks not stored: {}", st.error().message()));
    return;
  }
  ++stored_;
  ++store_.blocksStored_;
  added_ += buf.size();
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
  scan(join(s_.dir, "blocks"), 1, now(), all);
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
  std::sort(all.begin(), all.end(), [](const Found& a, const Found& b) { return a.used < b.used; });
  for (const Found& f : all) {
    if (total <= target) break;
    if (::unlink(f.path.c_str()) == 0 || errno == ENOENT) total -= f.bytes;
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
