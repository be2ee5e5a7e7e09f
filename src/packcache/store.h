// The on-disk pack cache: whole packed contexts keyed by the walk's metadata
// (level one) and compressed gzip blocks keyed by their input (level two), in the
// user's cache directory, bounded in size, shared by concurrent zv processes. A
// cache that cannot be used is left out, never a failure: it never changes a
// byte of what is packed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/byte_buffer.h"
#include "archive/gzip_writer.h"
#include "archive/spill.h"
#include "base/files.h"
#include "base/result.h"
#include "packcache/key.h"

namespace zv::packcache {

inline constexpr uint64_t kDefaultMaxBytes = uint64_t(2) << 30;

struct Settings {
  std::string dir;  // the cache's own directory
  uint64_t maxBytes = kDefaultMaxBytes;
  // The wall clock in seconds, for the racy-entry rule; empty: the system's.
  std::function<int64_t()> now;
};

// The cache the environment asks for: none with ZV_CACHE=off (or 0, false, no),
// else in ZV_CACHE_HOME, $XDG_CACHE_HOME/zv (when absolute) or ~/.cache/zv
// (on Windows ZV_CACHE_HOME or %LOCALAPPDATA%/zv),
// bounded by ZV_CACHE_MAX (bytes, or with a K, M, G or T suffix).
std::optional<Settings> SettingsFromEnvironment();

// Writes "zv: debug: <line>" to standard error when ZV_DEBUG is set (not "0").
void Debug(std::string_view line);

// A context archive taken from the cache: in memory, or in a file of its own.
struct CachedContext {
  archive::ByteBuffer memory;
  std::unique_ptr<archive::SpillFile> file;
  std::string digest;                                     // of the tar stream
  std::vector<std::pair<std::string, uint64_t>> largest;  // as the pack reported them
};

class Store {
 public:
  // Creates the directories (0700) when missing. Fails when they cannot be made
  // or written to.
  [[nodiscard]] static base::Result<std::shared_ptr<Store>> Open(Settings settings);
  // The store for SettingsFromEnvironment(), opened once per distinct settings;
  // null when off or unusable (with a debug line).
  static std::shared_ptr<Store> FromEnvironment();

  const std::string& dir() const { return s_.dir; }
  uint64_t maxBytes() const { return s_.maxBytes; }

  // Level one: the context stored under key, when present, intact and written
  // after its entries last changed (else none; a damaged entry is removed). An
  // archive over spillAbove bytes comes as a file and is not read into memory.
  std::optional<CachedContext> findContext(const std::string& key, const std::vector<EntryMeta>& entries,
                                           size_t spillAbove, const std::string& tempDir);
  // A temporary file in the cache for an archive written while it is packed;
  // saveContext renames it into place.
  [[nodiscard]] base::Result<base::TempFile> newArchiveFile() const;

  class Blocks;
  // Keeps a packed context's archive (memory, or file when not null) and, with
  // blocks, the index of its pieces; returns the bytes added to the cache. With
  // written, a file from newArchiveFile() that holds memory's bytes already.
  uint64_t saveContext(const std::string& key, std::string_view memory, const archive::SpillFile* file,
                       const std::string& digest,
                       const std::vector<std::pair<std::string, uint64_t>>& largest,
                       const Blocks* blocks = nullptr, const std::string& written = {});

  // Level two for one pack: pieces found in the archives of the contexts in the
  // cache, through their indexes, and this pack's pieces for its own index.
  class Blocks final : public archive::BlockStore {
   public:
    explicit Blocks(Store& store);
    ~Blocks() override;
    bool load(const archive::BlockInput& in, std::string& key, std::vector<char>& piece, size_t& len,
              uint32_t& crc, bool& raw) override;
    void placed(const archive::PlacedBlock& block) override;

    uint64_t found() const { return found_; }
    // Pieces compressed by this pack, indexed when its context is saved.
    uint64_t stored() const { return stored_; }

    // One entry of an index.
    struct Piece {
      std::string key;  // binary
      uint64_t offset = 0;
      uint32_t length = 0, pieceCrc = 0, crc = 0;
      bool raw = false;
    };

   private:
    friend class Store;
    struct Index;
    void readIndexes();

    Store& store_;
    std::once_flag indexed_;
    std::unique_ptr<Index> index_;
    std::vector<Piece> placed_;  // in order; the writer's producer thread only
    std::atomic<uint64_t> found_{0};
    uint64_t stored_ = 0;
  };

  // Counts added bytes into the cache's size and evicts least recently used
  // entries past the bound, under the cache's lock.
  void settle(uint64_t added);
  // Removes least recently used entries until at most target bytes remain;
  // returns what remains.
  uint64_t evict(uint64_t target);
  // Bytes the cache's entries hold now.
  uint64_t size() const;

  // What this object served and kept since it was opened.
  struct Stats {
    uint64_t contextsFound = 0, contextsStored = 0, blocksFound = 0, blocksStored = 0;
  };
  Stats stats() const {
    return {contextsFound_.load(), contextsStored_.load(), blocksFound_.load(), blocksStored_.load()};
  }

 private:
  explicit Store(Settings s) : s_(std::move(s)) {}
  int64_t now() const;
  std::string contextPath(const std::string& key, std::string_view ext) const;
  void removeContext(const std::string& key);

  Settings s_;
  std::atomic<uint64_t> contextsFound_{0}, contextsStored_{0}, blocksFound_{0}, blocksStored_{0};
};

}  // namespace zv::packcache
