// A gzip writer that compresses fixed-size blocks on several threads and produces
// the same bytes whatever the thread count; and the growable byte buffer it fills.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zv::bundle {

// A contiguous byte buffer grown with realloc, so that large buffers move by
// remapping pages instead of copying (the archive is the one large survivor).
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer& other);
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer other) noexcept;
  ~ByteBuffer();

  const char* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_, size_}; }
  std::string str() const { return std::string(view()); }

  // Appends bytes; throws std::bad_alloc when memory runs out.
  void append(std::string_view bytes);
  // Releases capacity beyond the size.
  void shrinkToFit();

  friend bool operator==(const ByteBuffer& a, const ByteBuffer& b) { return a.view() == b.view(); }

 private:
  void reserve(size_t n);
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

struct GzipOptions {
  // Uncompressed bytes per independently compressed block. Part of the output's
  // identity: the same block size gives the same bytes.
  size_t blockSize = 128 * 1024;
  // Compression threads; 0 means one per hardware thread. Does not change the bytes.
  unsigned threads = 0;
  int level = 9;
};

// One gzip member (no name, no comment, mtime 0, OS byte 255) whose deflate stream
// is cut into blocks that are compressed in parallel, each primed with the last
// 32 KiB of the block before it. Write through space()/commit() or write().
class GzipWriter {
 public:
  // Sees every block's uncompressed bytes once, in stream order, on one thread at a
  // time (a thread of the writer's when it runs threads), before finish() returns.
  using BlockObserver = std::function<void(std::string_view)>;

  explicit GzipWriter(GzipOptions options = {}, BlockObserver observer = {});
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // Free space at the end of the current block; never empty before finish().
  std::span<char> space();
  // The first n bytes of space() now hold data.
  [[nodiscard]] base::Status commit(size_t n);
  // Copies data in.
  [[nodiscard]] base::Status write(std::string_view data);
  // Ends the member and returns its bytes. The writer is spent afterwards.
  [[nodiscard]] base::Result<ByteBuffer> finish();

  // Uncompressed bytes taken so far.
  uint64_t totalIn() const { return totalIn_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint64_t totalIn_ = 0;
};

}  // namespace zv::bundle
