// Keys are SHA-256 over a length-prefixed encoding of their inputs, so that no two
// different inputs encode alike (a path with a newline in it included).
#include "packcache/key.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include <openssl/evp.h>

#include "base/fs.h"
#include "base/text.h"
#ifdef _WIN32
#include "base/wide_win32.h"
#endif

namespace zv::packcache {
namespace {

class Hasher {
 public:
  Hasher() : md_(EVP_MD_CTX_new()) {
    if (!md_ || EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr) != 1) std::abort();
  }
  void raw(std::string_view b) {
    if (!b.empty() && EVP_DigestUpdate(md_.get(), b.data(), b.size()) != 1) std::abort();
  }
  void u64(uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
    raw(std::string_view(b, 8));
  }
  void bytes(std::string_view b) {
    u64(b.size());
    raw(b);
  }
  std::string binary() {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_DigestFinal_ex(md_.get(), sum, &len) != 1) std::abort();
    return std::string(reinterpret_cast<char*>(sum), len);
  }
  std::string hex() { return base::HexLower(binary()); }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> md_;
};

int64_t floorSec(int64_t ns) { return ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000); }

#ifdef _WIN32
// 100-nanosecond ticks since 1601 to nanoseconds of Unix time.
int64_t unixNanos(LARGE_INTEGER t) {
  constexpr long long kTicksTo1970 = 116444736000000000LL;
  return (t.QuadPart - kTicksTo1970) * 100;
}

// What base::Lstat reads, and what it leaves out: change time, file index, volume.
base::Result<EntryMeta> statEntry(const std::string& full, std::string_view rel) {
  struct Closer {
    HANDLE h;
    ~Closer() { ::CloseHandle(h); }
  };
  auto fail = [&] { return base::pathError("lstat", full, base::ErrnoFromWindows(::GetLastError())); };
  const HANDLE h = ::CreateFileW(
      base::Widen(full).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail();
  Closer closer{h};
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  BY_HANDLE_FILE_INFORMATION id{};
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
      !::GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) ||
      !::GetFileInformationByHandle(h, &id))
    return fail();
  const DWORD attrs = basic.FileAttributes;
  bool link = false;
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return fail();
    link = tag.ReparseTag == IO_REPARSE_TAG_SYMLINK;
  }
  const bool directory = !link && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  EntryMeta m;
  m.path = std::string(rel);
  m.mode = (link        ? kModeSymlink
            : directory ? kModeDirectory
                        : kModeRegular) |
           base::PermissionsFromAttributes(directory, (attrs & FILE_ATTRIBUTE_READONLY) != 0);
  if (!link && !directory) m.size = static_cast<uint64_t>(standard.EndOfFile.QuadPart);
  m.mtimeNs = unixNanos(basic.LastWriteTime);
  m.ctimeNs = unixNanos(basic.ChangeTime);
  m.inode = (uint64_t(id.nFileIndexHigh) << 32) | id.nFileIndexLow;
  m.device = id.dwVolumeSerialNumber;
  if (link) {
    ZV_ASSIGN_OR_RETURN(m.linkTarget, base::ReadLink(full));
  }
  return m;
}
#else
static_assert(kModeType == S_IFMT && kModeFifo == S_IFIFO && kModeCharDevice == S_IFCHR &&
              kModeDirectory == S_IFDIR && kModeBlockDevice == S_IFBLK && kModeRegular == S_IFREG &&
              kModeSymlink == S_IFLNK && kModeSocket == S_IFSOCK);

int64_t nanos(const struct timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

base::Result<EntryMeta> statEntry(const std::string& full, std::string_view rel) {
  struct stat st;
  if (::lstat(full.c_str(), &st) != 0) return base::pathError("lstat", full, errno);
  std::string target;
  if (S_ISLNK(st.st_mode)) {
    target.resize(static_cast<size_t>(std::max<off_t>(st.st_size, 64)) + 1);
    for (;;) {
      ssize_t n = ::readlink(full.c_str(), target.data(), target.size());
      if (n < 0) return base::pathError("readlink", full, errno);
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
  }
  return MetaOf(rel, st, std::move(target));
}
#endif

#ifdef _WIN32
class ParentDir {};

base::Result<EntryMeta> readMeta(const std::string& dir, const std::string& rel, ParentDir&) {
  return statEntry(base::JoinPath(dir, rel), rel);
}
#else
// A descriptor of the directory the last entry was in: consecutive entries of one
// directory are then looked up by their own name, not their whole path again.
class ParentDir {
 public:
  ParentDir() = default;
  ParentDir(const ParentDir&) = delete;
  ParentDir& operator=(const ParentDir&) = delete;
  ~ParentDir() {
    if (fd_ >= 0) ::close(fd_);
  }
  // -1 when it cannot be opened. As the whole path would be, it is followed through
  // links (only the entry's own name is not).
  int at(const std::string& dir, std::string_view rel) {
    if (open_ && rel == rel_) return fd_;
    if (fd_ >= 0) ::close(fd_);
    rel_ = rel;
    open_ = true;
    fd_ = ::open(rel.empty() ? dir.c_str() : base::JoinPath(dir, rel).c_str(),
                 O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd_;
  }

 private:
  std::string rel_;
  bool open_ = false;
  int fd_ = -1;
};

base::Result<EntryMeta> readMeta(const std::string& dir, const std::string& rel, ParentDir& parent) {
  const size_t slash = rel.rfind('/');
  const int fd = parent.at(
      dir, slash == std::string::npos ? std::string_view() : std::string_view(rel).substr(0, slash));
  struct stat st;
  if (fd >= 0 &&
      ::fstatat(fd, rel.c_str() + (slash == std::string::npos ? 0 : slash + 1), &st, AT_SYMLINK_NOFOLLOW) ==
          0 &&
      !S_ISLNK(st.st_mode))
    return MetaOf(rel, st, {});
  // Links, and failures, which the whole path reports as always.
  return statEntry(base::JoinPath(dir, rel), rel);
}
#endif

}  // namespace

#ifndef _WIN32
EntryMeta MetaOf(std::string_view path, const struct stat& st, std::string linkTarget) {
  EntryMeta m;
  m.path = std::string(path);
  m.mode = static_cast<uint32_t>(st.st_mode);
  m.size = static_cast<uint64_t>(st.st_size);
  m.mtimeNs = nanos(st.st_mtim);
  m.ctimeNs = nanos(st.st_ctim);
  m.inode = static_cast<uint64_t>(st.st_ino);
  m.device = static_cast<uint64_t>(st.st_dev);
  m.rdev = static_cast<uint64_t>(st.st_rdev);
  m.uid = static_cast<uint32_t>(st.st_uid);
  m.gid = static_cast<uint32_t>(st.st_gid);
  m.linkTarget = std::move(linkTarget);
  return m;
}
#endif

base::Result<EntryMeta> StatEntry(const std::string& full, std::string_view path) {
  return statEntry(full, path);
}

base::FileInfo InfoOf(const EntryMeta& e) {
  base::FileInfo info;
  const uint32_t t = e.mode & kModeType;
  info.type = t == kModeRegular       ? base::FileType::kRegular
              : t == kModeDirectory   ? base::FileType::kDirectory
              : t == kModeSymlink     ? base::FileType::kSymlink
              : t == kModeCharDevice  ? base::FileType::kCharDevice
              : t == kModeBlockDevice ? base::FileType::kBlockDevice
              : t == kModeFifo        ? base::FileType::kFifo
              : t == kModeSocket      ? base::FileType::kSocket
                                      : base::FileType::kOther;
  info.mode = e.mode & 07777;
  info.size = e.size;
  info.device = e.rdev;
  info.modifiedSeconds = floorSec(e.mtimeNs);
  info.owner = e.uid;
  return info;
}

std::vector<EntryStat> ReadEntryStats(const std::string& dir, const std::vector<std::string>& paths) {
  std::vector<EntryStat> out(paths.size());
  // A few threads pay off once the lstat calls add up.
  const unsigned threads =
      paths.size() < 2048 ? 1 : std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
  std::atomic<size_t> next{0};
  auto run = [&] {
    constexpr size_t kBatch = 256;
    ParentDir parent;
    for (size_t first; (first = next.fetch_add(kBatch)) < paths.size();) {
      for (size_t i = first; i < std::min(paths.size(), first + kBatch); ++i) {
        auto m = readMeta(dir, paths[i], parent);
        if (m.ok())
          out[i].meta = std::move(*m);
        else
          out[i].err = m.error();
      }
    }
  };
  {
    std::vector<std::jthread> workers;
    for (unsigned t = 1; t < threads; ++t) workers.emplace_back(run);
    run();
  }
  return out;
}

base::Result<std::vector<EntryMeta>> ReadEntryMetas(const std::string& dir,
                                                    const std::vector<std::string>& paths) {
  std::vector<EntryStat> stats = ReadEntryStats(dir, paths);
  std::vector<EntryMeta> out;
  out.reserve(stats.size());
  for (EntryStat& s : stats) {
    if (s.err) return s.err;
    out.push_back(std::move(s.meta));
  }
  return out;
}

std::string ContextKey(const ContextInput& in) {
  Hasher h;
  h.bytes("zv-context 2");
  h.bytes(in.engine);
  h.u64(static_cast<uint64_t>(in.gzip.level));
  h.u64(std::max<uint64_t>(in.gzip.blockSize, 32 * 1024));
  h.u64(in.gzip.entryCut);
  h.u64(static_cast<uint64_t>(in.gzip.tinyLevel));
  h.u64(in.dockerignore ? 1 : 0);
  if (in.dockerignore) h.bytes(*in.dockerignore);
  std::vector<std::string> keep = in.keep;
  std::sort(keep.begin(), keep.end());
  keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
  h.u64(keep.size());
  for (const std::string& k : keep) h.bytes(k);
  const size_t n = in.entries ? in.entries->size() : 0;
  h.u64(n);
  for (size_t i = 0; i < n; ++i) {
    const EntryMeta& e = (*in.entries)[i];
    h.bytes(e.path);
    h.u64(e.mode);
    h.u64(e.size);
    h.u64(static_cast<uint64_t>(e.mtimeNs));
    h.u64(static_cast<uint64_t>(e.ctimeNs));
    h.u64(e.inode);
    h.u64(e.device);
    h.u64(e.rdev);
    h.u64(e.uid);
    h.u64(e.gid);
    h.bytes(e.linkTarget);
  }
  return h.hex();
}

std::string BlockKey(const archive::BlockInput& in) {
  Hasher h;
  h.bytes("zv-block 2");
  h.bytes(in.engine);
  h.u64(static_cast<uint64_t>(in.level));
  h.u64(in.blockSize);
  h.bytes(in.data);
  return h.hex();
}

bool IsRacy(const EntryMeta& e, int64_t writtenSec) {
  return floorSec(e.mtimeNs) >= writtenSec || floorSec(e.ctimeNs) >= writtenSec;
}

std::optional<uint64_t> ParseSize(std::string_view text) {
  size_t i = 0;
  uint64_t v = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    const uint64_t d = static_cast<uint64_t>(text[i] - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
    ++i;
  }
  if (i == 0) return std::nullopt;
  std::string rest;
  for (char c : text.substr(i)) rest += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  int shift = 0;
  if (!rest.empty()) {
    const char unit = rest[0];
    if (unit == 'K')
      shift = 10;
    else if (unit == 'M')
      shift = 20;
    else if (unit == 'G')
      shift = 30;
    else if (unit == 'T')
      shift = 40;
    else if (rest != "B")
      return std::nullopt;
    if (shift > 0) {
      const std::string_view tail = std::string_view(rest).substr(1);
      if (!tail.empty() && tail != "B" && tail != "IB") return std::nullopt;
    }
  }
  if (shift > 0 && v > (UINT64_MAX >> shift)) return std::nullopt;
  return v << shift;
}

std::string Sha256Hex(std::string_view data) {
  Hasher h;
  h.raw(data);
  return h.hex();
}

std::string ChunkedDigest(std::string_view data, char* copy) {
  constexpr size_t kChunk = 4 << 20;
  const size_t chunks = std::max<size_t>(1, (data.size() + kChunk - 1) / kChunk);
  std::vector<std::string> sums(chunks);
  const unsigned threads = static_cast<unsigned>(
      std::min<size_t>(chunks, std::min(8u, std::max(1u, std::thread::hardware_concurrency()))));
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (size_t c; (c = next.fetch_add(1)) < chunks;) {
      Hasher h;
      std::string_view chunk = data.substr(std::min(data.size(), c * kChunk), kChunk);
      if (copy && !chunk.empty()) {
        char* to = copy + (chunk.data() - data.data());
        std::memcpy(to, chunk.data(), chunk.size());
        chunk = std::string_view(to, chunk.size());
      }
      h.raw(chunk);
      sums[c] = h.binary();
    }
  };
  {
    std::vector<std::jthread> workers;
    for (unsigned t = 1; t < threads; ++t) workers.emplace_back(run);
    run();
  }
  Hasher all;
  all.u64(data.size());
  for (const std::string& s : sums) all.raw(s);
  return all.hex();
}

}  // namespace zv::packcache
