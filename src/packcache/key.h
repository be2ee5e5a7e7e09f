// The pack cache's keys: what a packed context and a compressed block are pure
// functions of, hashed. Nothing here touches the disk but ReadEntryMetas and StatEntry.
#pragma once

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/gzip_writer.h"
#include "base/file_info.h"
#include "base/result.h"

namespace zv::packcache {

// What the walk saw of one kept entry. Equal metadata is taken as equal content,
// except for entries changed too close to the cache entry's write (IsRacy).
struct EntryMeta {
  std::string path;   // relative, "/"-separated
  uint32_t mode = 0;  // st_mode: type and permission bits
  uint64_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  uint64_t inode = 0;
  uint64_t device = 0;
  uint64_t rdev = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string linkTarget;  // a symbolic link's
  friend bool operator==(const EntryMeta&, const EntryMeta&) = default;
};

// The file types of EntryMeta::mode, numbered as st_mode numbers them on every
// POSIX system; Windows entries are given the same.
inline constexpr uint32_t kModeType = 0170000;
inline constexpr uint32_t kModeFifo = 0010000;
inline constexpr uint32_t kModeCharDevice = 0020000;
inline constexpr uint32_t kModeDirectory = 0040000;
inline constexpr uint32_t kModeBlockDevice = 0060000;
inline constexpr uint32_t kModeRegular = 0100000;
inline constexpr uint32_t kModeSymlink = 0120000;
inline constexpr uint32_t kModeSocket = 0140000;

#ifndef _WIN32
// The one place a struct stat becomes an entry's metadata.
EntryMeta MetaOf(std::string_view path, const struct stat& st, std::string linkTarget);
#endif

// The metadata of the entry at full (a final link not followed), named path:
// on Windows the times to 100 ns, the file index as the inode, the volume's
// serial number as the device, no owner and the made-up permission bits.
// Failures: "lstat <full>: ...", "readlink <full>: ...".
[[nodiscard]] base::Result<EntryMeta> StatEntry(const std::string& full, std::string_view path);

// What the file system says of an entry as packing takes it, from the same lstat.
base::FileInfo InfoOf(const EntryMeta& e);

// One path's metadata, or why it could not be had ("lstat <path>: ...",
// "readlink <path>: ..."), which packing reports when it reaches the entry.
struct EntryStat {
  EntryMeta meta;
  base::Error err;
};

// Each path's metadata under dir, read without following links, on a few threads
// for many paths: the one lstat of each entry, for the key and the tar header.
std::vector<EntryStat> ReadEntryStats(const std::string& dir, const std::vector<std::string>& paths);

// The same, where the first failure fails the whole.
[[nodiscard]] base::Result<std::vector<EntryMeta>> ReadEntryMetas(const std::string& dir,
                                                                  const std::vector<std::string>& paths);

// Everything a packed context depends on.
struct ContextInput {
  std::string_view engine;                          // archive::PieceEngine()
  archive::GzipOptions gzip;                        // level and block size count, threads do not
  std::optional<std::string> dockerignore;          // the file's bytes; none when missing
  std::vector<std::string> keep;                    // paths kept whatever .dockerignore says
  const std::vector<EntryMeta>* entries = nullptr;  // in packing order
};

// 64 lower-case hex digits.
std::string ContextKey(const ContextInput& in);

// 64 lower-case hex digits naming the piece of one block.
std::string BlockKey(const archive::BlockInput& in);

// True when the entry changed within the second the cache entry was written in
// (or later): its metadata may not show a change made just after it was read.
bool IsRacy(const EntryMeta& e, int64_t writtenSec);

// "2147483648", "512M", "2G", "1GiB", "64k": bytes, suffixes in powers of 1024.
std::optional<uint64_t> ParseSize(std::string_view text);

// SHA-256 of data, 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);

// An archive file's check: SHA-256 over the SHA-256s of its 4 MiB chunks, so that
// large files are checked on several threads. With copy, data is also copied there
// (data.size() bytes) on the same threads, each chunk before it is hashed.
std::string ChunkedDigest(std::string_view data, char* copy = nullptr);

}  // namespace zv::packcache
