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

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include <zlib.h>

#include "base/env.h"
#include "base/file_info.h"
#include "base/files.h"
#include "base/fs.h"
#include "base/mapped_file.h"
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

// The separators a path's names are split at.
#ifdef _WIN32
constexpr std::string_view kSlashes = "/\\";
#else
constexpr std::string_view kSlashes = "/";
#endif

// The errno of a failed call's PathError; EIO for any other failure.
int errnoOf(const base::Status& st) {
  if (st) return 0;
  const auto* pe = base::as<base::PathError>(st.error());
  return pe && pe->errnum() != 0 ? pe->errnum() : EIO;
}

// 0 once path is a directory (made now or there already), else the errno.
int makeDir(const std::string& path, int mode) {
  const int e = errnoOf(base::MakeDir(path, mode));
  return e == EEXIST ? 0 : e;
}

// Creates path and its missing parents with mode: 0, or the errno of the last mkdir.
int makeDirs(const std::string& path, int mode) {
  const int e = makeDir(path, mode);
  if (e != ENOENT) return e;
  const size_t slash = path.find_last_of(kSlashes);
  if (slash == std::string::npos || slash == 0) return e;
  if (const int up = makeDirs(path.substr(0, slash), mode); up != 0) return up;
  return makeDir(path, mode);
}

void removeName(const std::string& path) { (void)base::RemoveFile(path); }

// The whole of a file of size bytes, mapped; an empty one maps to nothing.
std::optional<base::MappedFile> mapWhole(const std::string& path, uint64_t size) {
  if (size == 0) return base::MappedFile();
  auto m = base::MappedFile::Map(path, static_cast<size_t>(size));
  if (!m.ok()) return std::nullopt;
  return std::move(*m);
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
  auto fd = base::OpenRead(path, {.followSymlinks = false});
  if (!fd.ok()) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = base::ReadSome(fd->get(), buf, sizeof buf, path);
    if (!n.ok()) return std::nullopt;
    if (*n == 0) break;
    out.append(buf, *n);
    if (out.size() > limit) return std::nullopt;
  }
  return out;
}

// A random name for a hard link in dir.
std::string linkName(const std::string& dir, std::string_view prefix) {
  unsigned char r[8] = {};
  (void)base::RandomBytes(r, sizeof r);
  return base::JoinPath(
      dir, std::string(prefix) + base::HexLower(std::string_view(reinterpret_cast<char*>(r), sizeof r)));
}

// Renames from over to. Windows refuses to rename over a file someone has open
// (a pack reading pieces from the archive it stores again): the old file is
// moved aside first and removed, gone once its last reader closes it.
base::Status replaceName(const std::string& from, const std::string& to) {
  base::Status st = base::Rename(from, to);
#ifdef _WIN32
  if (!st) {
    const size_t slash = to.find_last_of(kSlashes);
    const std::string aside = linkName(slash == std::string::npos ? "." : to.substr(0, slash), ".tmp-");
    if (base::Rename(to, aside)) {
      removeName(aside);
      st = base::Rename(from, to);
    }
  }
#endif
  return st;
}

// Writes data under a temporary name in dir, then renames it to path.
base::Status writeFile(const std::string& dir, const std::string& path, std::string_view data) {
  ZV_ASSIGN_OR_RETURN(base::TempFile t, base::CreateTemp(dir, ".tmp-", "", 0600));
  base::Status st = base::WriteAll(t.fd.get(), data, t.path);
  if (st) st = base::Close(t.fd, t.path);
  if (st) st = replaceName(t.path, path);
  if (!st) removeName(t.path);
  return st;
}

struct Meta {
  std::string key, digest, check;
  uint64_t size = 0;
  int64_t written = 0;
  std::vector<std::pair<std::string, uint64_t>> largest;
};

std::string encodeMeta(const Meta& m) {
  std::string body = fmt::format("{}\nkey {}\ndigest {}\narchive {} {}\nwritten {}\n", kMetaMagic, m.key,
                                 m.digest, m.size, m.check, m.written);
  for (const auto& [path, bytes] : m.largest)
    body += fmt::format("largest {} {}\n", bytes, base::HexLower(path));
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
#ifdef _WIN32
  } else if (std::string l = base::Getenv("LOCALAPPDATA"); !l.empty()) {
    // Not $HOME: Wine and MSYS hand a Unix one through.
    s.dir = base::JoinPath(l, "zv");
  } else {
    return std::nullopt;
  }
#else
  } else if (std::string x = base::Getenv("XDG_CACHE_HOME"); !x.empty() && x[0] == '/') {
    s.dir = base::JoinPath(x, "zv");
  } else if (std::string h = base::Getenv("HOME"); !h.empty()) {
    s.dir = base::JoinPath(base::JoinPath(h, ".cache"), "zv");
  } else {
    return std::nullopt;
  }
#endif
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
  for (const std::string& sub : {d, base::JoinPath(d, "contexts")})
    if (const int e = makeDirs(sub, 0700); e != 0) return base::pathError("mkdir", sub, e);
#ifndef _WIN32
  // Windows keeps no such bits on a directory: a write that fails there is a miss.
  if (::access(d.c_str(), W_OK | X_OK) != 0) return base::pathError("access", d, errno);
#endif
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
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Store::contextPath(const std::string& key, std::string_view ext) const {
  return base::JoinPath(base::JoinPath(s_.dir, "contexts"), key + std::string(ext));
}

void Store::removeContext(const std::string& key) {
  removeName(contextPath(key, ".meta"));
  removeName(contextPath(key, ".idx"));
  removeName(contextPath(key, ".tgz"));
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
    if (base::HardLink(tgzPath, link))
      path = link;
    else
      link.clear();
  }
  auto dropLink = [&] {
    if (!link.empty()) removeName(link);
  };
  auto opened = base::OpenRead(path, {.followSymlinks = false});
  base::Fd fd = opened.ok() ? std::move(*opened) : base::Fd();
  auto fileSize = fd.get() >= 0 ? base::FileSize(fd.get(), path) : base::Result<uint64_t>(opened.error());
  if (!fileSize.ok()) {
    dropLink();
    removeContext(key);
    return std::nullopt;
  }
  std::optional<base::MappedFile> map;
  if (*fileSize == meta->size) map = mapWhole(path, *fileSize);
  CachedContext out;
  // A small archive is copied out as it is checked, on the same threads.
  char* copy = nullptr;
  if (map && !large && meta->size > 0) {
    try {
      copy = out.memory.extend(static_cast<size_t>(meta->size));
    } catch (const std::bad_alloc&) {
      return std::nullopt;
    }
  }
  if (*fileSize != meta->size || !map || ChunkedDigest(map->view(), copy) != meta->check) {
    Debug(fmt::format("pack cache: removing damaged entry {}", tgzPath));
    dropLink();
    removeContext(key);
    return std::nullopt;
  }
  out.digest = meta->digest;
  out.largest = meta->largest;
  if (large && !link.empty()) {
    auto f = archive::SpillFile::Adopt(link);
    if (!f.ok()) {
      dropLink();
      return std::nullopt;
    }
    out.file = std::move(*f);
  } else if (large) {
    // No hard links here: a copy, from the checked mapping.
    auto f = archive::SpillFile::Create(tempDir, "zv-pack-");
    if (!f.ok() || !(*f)->append(map->view())) return std::nullopt;
    out.file = std::move(*f);
  }
  (void)base::TouchNow(metaPath);
  (void)base::TouchNow(fd.get(), path);
  ++contextsFound_;
  return out;
}

uint64_t Store::saveContext(const std::string& key, std::string_view memory, const archive::SpillFile* file,
                            const std::string& digest,
                            const std::vector<std::pair<std::string, uint64_t>>& largest,
                            const Blocks* blocks, const std::string& written) {
  const std::string dir = base::JoinPath(s_.dir, "contexts");
  const std::string tgzPath = contextPath(key, ".tgz");
  Meta m;
  m.key = key;
  m.digest = digest;
  base::Status st;
  if (file) {
    // Mapped here, not through the file's own view, which would stay mapped as
    // long as the archive lives.
    const std::optional<base::MappedFile> map = mapWhole(file->path(), file->size());
    if (!map) return 0;
    const std::string_view bytes = map->view();
    m.size = file->size();
    m.check = ChunkedDigest(bytes);
    // A hard link where the file systems allow, else a copy.
    const std::string tmp = linkName(dir, ".tmp-");
    if (base::HardLink(file->path(), tmp)) {
      st = replaceName(tmp, tgzPath);
      if (!st) removeName(tmp);
    } else {
      st = writeFile(dir, tgzPath, bytes);
    }
  } else {
    m.size = memory.size();
    m.check = ChunkedDigest(memory);
    if (!written.empty()) {
      st = replaceName(written, tgzPath);
      if (!st) removeName(written);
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
    base::Fd fd = base::Fd();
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

  // The source's descriptor, opened and its size checked once; -1 when unusable.
  int open(size_t i) {
    std::lock_guard l(mu);
    Source& s = sources[i];
    if (!s.opened) {
      s.opened = true;
      if (auto fd = base::OpenRead(s.path, {.followSymlinks = false}); fd.ok()) s.fd = std::move(*fd);
      if (s.fd.get() >= 0) {
        auto size = base::FileSize(s.fd.get(), s.path);
        s.usable = size.ok() && *size == s.size;
      }
      if (s.fd.get() >= 0 && !s.usable)
        Debug(fmt::format("pack cache: {} is not the size its index says", s.path));
      // In use: kept from eviction a while longer.
      if (s.usable) (void)base::TouchNow(s.fd.get(), s.path);
    }
    return s.usable ? s.fd.get() : -1;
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
  const std::string dir = base::JoinPath(store_.s_.dir, "contexts");
  auto listed = base::ReadDir(dir);
  if (!listed.ok()) return;
  std::vector<std::string> names;
  for (base::DirEntry& e : *listed) {
    const std::string_view n = e.name;
    if (n.size() > 4 && n.ends_with(".idx") && !n.starts_with(".")) names.push_back(std::move(e.name));
  }
  // The same order in every process: a piece held by two contexts comes from the first.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string path = base::JoinPath(dir, n);
    std::optional<std::string> text = readSmall(path, kMaxIndex);
    if (!text) continue;
    std::optional<IndexFile> idx = decodeIndex(*text);
    if (!idx) {
      Debug(fmt::format("pack cache: removing damaged index {}", path));
      removeName(path);
      continue;
    }
    const size_t source = index_->sources.size();
    index_->sources.push_back(
        {.path = base::JoinPath(dir, n.substr(0, n.size() - 4) + ".tgz"), .size = idx->archiveSize});
    for (const Piece& p : idx->pieces)
      index_->pieces.try_emplace(p.key, Index::Loc{source, p.offset, p.length, p.pieceCrc, p.crc, p.raw});
  }
}

base::Result<base::TempFile> Store::newArchiveFile() const {
  return base::CreateTemp(base::JoinPath(s_.dir, "contexts"), ".tmp-", "", 0600);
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
    if (auto n = base::ReadAt(fd, piece.data(), at.length, at.offset, index_->sources[at.source].path);
        n.ok())
      got = *n;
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

// Whole seconds of a time in nanoseconds, rounded down as st_mtim's tv_sec is.
int64_t floorSecOf(int64_t ns) { return ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000); }

struct Found {
  int64_t used;  // mtime, ns
  std::string path;
  uint64_t bytes;
};

// Every entry file below dir (two levels at most); stale temporaries are removed.
void scan(const std::string& dir, int depth, int64_t nowSec, std::vector<Found>& out) {
  auto listed = base::ReadDir(dir);
  if (!listed.ok()) return;
  for (const base::DirEntry& e : *listed) {
    const std::string_view n = e.name;
    const std::string p = base::JoinPath(dir, n);
    auto st = StatEntry(p, n);
    if (!st.ok()) continue;
    const uint32_t type = st->mode & kModeType;
    if (type == kModeDirectory) {
      if (depth > 0) scan(p, depth - 1, nowSec, out);
      continue;
    }
    if (type != kModeRegular) continue;
    if (n.starts_with(".tmp-")) {
      if (floorSecOf(st->mtimeNs) + kStaleSec < nowSec) removeName(p);
      continue;
    }
    out.push_back({st->mtimeNs, p, st->size});
  }
}

}  // namespace

uint64_t Store::size() const {
  std::vector<Found> all;
  scan(base::JoinPath(s_.dir, "contexts"), 0, now(), all);
  scan(base::JoinPath(s_.dir, "blocks"), 1, now(), all);  // one file per block, from an older zv
  uint64_t total = 0;
  for (const Found& f : all) total += f.bytes;
  return total;
}

uint64_t Store::evict(uint64_t target) {
  std::vector<Found> all;
  const int64_t t = now();
  scan(base::JoinPath(s_.dir, "contexts"), 0, t, all);
  scan(base::JoinPath(s_.dir, "blocks"), 1, t, all);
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
    for (const std::string& p : g->paths) {
      const int e = errnoOf(base::RemoveFile(p));
      gone = (e == 0 || e == ENOENT) && gone;
    }
    if (gone) total -= g->bytes;
  }
  return total;
}

void Store::settle(uint64_t added) {
  const std::string lockPath = base::JoinPath(s_.dir, "lock"), sizePath = base::JoinPath(s_.dir, "size");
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
