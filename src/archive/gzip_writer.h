// The parallel gzip engine: fixed-size blocks compressed on several threads into
// one gzip member whose bytes do not depend on the thread count; the member goes
// to an output in memory or in a file.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/byte_buffer.h"
#include "archive/tar_writer.h"
#include "base/io.h"
#include "base/result.h"

namespace zv::archive {

struct GzipOptions {
  // Uncompressed bytes per independently compressed block. Part of the output's
  // identity: the same block size and level give the same bytes.
  size_t blockSize = 1 << 20;
  // Compression threads; 0 means one per usable CPU. Does not change the bytes.
  unsigned threads = 0;
  // libdeflate's level, 1 to 12.
  int level = 8;
  // With threads 0, at most this many.
  unsigned maxThreads = 64;
  // When not 0, a block also ends where a tar entry starts once it holds this
  // many bytes, or before any entry of a block size or more: the blocks after a
  // changed entry come out as before it changed. Part of the identity too.
  size_t entryCut = 0;
  // When not 0, a member of one block under 128 KiB (a tiny context) is compressed
  // at this level instead. Part of the identity too.
  int tinyLevel = 0;
};

// Build contexts: level 8 in blocks of at most 1 MiB, cut at entries from 768 KiB:
// smaller than zlib's level 9 (the densest it has) for less CPU.
inline constexpr GzipOptions kContextGzip{.entryCut = 768 * 1024, .tinyLevel = 12};
// Image archives: the default level in 1 MiB blocks, on at most 8 threads.
inline constexpr GzipOptions kImageGzip{.level = 6, .maxThreads = 8};

// What one block's compressed piece is a pure function of: the same input gives
// the same piece, whatever the thread count.
struct BlockInput {
  std::string_view engine;  // PieceEngine(): the deflate code and its version
  int level = 8;
  size_t blockSize = 0;
  std::string_view data;  // the block's bytes
};

// Names what turns a BlockInput into a piece: this writer's cutting and storing
// rules and the libdeflate it runs. Changes whenever a piece could come out otherwise.
std::string_view PieceEngine();

// A block as it went into the member.
struct PlacedBlock {
  std::string_view key;    // from load()
  uint64_t offset = 0;     // of the piece in the member (the gzip header comes first)
  std::string_view piece;  // the bytes written
  uint32_t pieceCrc = 0;   // CRC-32 of piece
  uint32_t crc = 0;        // CRC-32 of the block's data
  bool raw = false;        // piece is the block's bytes as stored deflate blocks
  bool found = false;      // piece came from the store
};

// A store of finished pieces, asked before a block is compressed. Called from the
// writer's threads at once: implementations are thread-safe.
class BlockStore {
 public:
  virtual ~BlockStore() = default;
  // The piece and the block's CRC-32 stored for in, if any; key receives the
  // block's key either way. With raw the piece is the block's bytes as stored
  // deflate blocks: the caller rebuilds it, piece is left alone.
  virtual bool load(const BlockInput& in, std::string& key, std::vector<char>& piece, size_t& len,
                    uint32_t& crc, bool& raw) = 0;
  // Every block once its piece is in the output, found or compressed, in stream
  // order on one thread at a time.
  virtual void placed(const PlacedBlock& block) = 0;
};

// Keeps the member in memory.
class MemoryOutput final : public base::Writer {
 public:
  // Fails "gzip: out of memory" when the buffer cannot grow.
  [[nodiscard]] base::Status write(std::string_view data) override;
  // The bytes written so far, without spare capacity; the output is empty afterwards.
  ByteBuffer take();

 private:
  ByteBuffer buf_;
};

// Writes the member to a descriptor, not owned; path names it in errors.
class FileOutput final : public base::Writer {
 public:
  FileOutput(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  [[nodiscard]] base::Status write(std::string_view data) override;
  int fd() const override { return fd_; }

 private:
  int fd_;
  std::string path_;
};

// One gzip member (no name, no comment, mtime 0, OS byte 255) whose deflate stream
// is cut into blocks that are compressed in parallel, each on its own. The header goes to out at once, the
// blocks in order as they are done, on the thread that calls commit() and finish().
class GzipWriter final : public TarSink {
 public:
  // Sees every block's uncompressed bytes once, in stream order, on one thread at a
  // time (a thread of the writer's when it runs threads), before finish() returns.
  using BlockObserver = std::function<void(std::string_view)>;

  // out must outlive the writer.
  // With a store, a block whose piece it holds is not compressed again: the bytes
  // stay those of a writer without one.
  explicit GzipWriter(base::Writer& out, GzipOptions options = {}, BlockObserver observer = {},
                      BlockStore* store = nullptr);
  ~GzipWriter() override;
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // Free space at the end of the current block; never empty before finish().
  std::span<char> space() override;
  // The first n bytes of space() now hold data. The first failure (of the
  // output too) is returned from then on.
  [[nodiscard]] base::Status commit(size_t n) override;
  // Ends the block here when the options' entryCut says so.
  [[nodiscard]] base::Status entryStart(uint64_t bytes) override;
  // Ends the member. The writer is spent afterwards.
  [[nodiscard]] base::Status finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A tar stream's sink: gzips the stream to out and takes the SHA-256 of the
// uncompressed bytes on the way (off the producer's thread when the writer runs
// threads) — the stream's identity.
class HashingGzipWriter final : public TarSink {
 public:
  // out must outlive the writer.
  HashingGzipWriter(base::Writer& out, GzipOptions options, BlockStore* store = nullptr);
  ~HashingGzipWriter() override;

  std::span<char> space() override;
  [[nodiscard]] base::Status commit(size_t n) override;
  [[nodiscard]] base::Status entryStart(uint64_t bytes) override;
  // Ends the member and the digest.
  [[nodiscard]] base::Status finish();
  // SHA-256 of every committed byte, 64 lower-case hex digits; after finish().
  const std::string& digest() const { return digest_; }

 private:
  struct Hash;
  std::unique_ptr<Hash> hash_;
  std::string digest_;
  GzipWriter gz_;  // last: its threads stop before the digest state goes
};

}  // namespace zv::archive
