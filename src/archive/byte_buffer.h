// The growable byte buffer that in-memory archives live in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zv::archive {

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
  // Appends n bytes left for the caller to fill (unset until then); the same throw.
  char* extend(size_t n);
  // Releases capacity beyond the size.
  void shrinkToFit();

  friend bool operator==(const ByteBuffer& a, const ByteBuffer& b) { return a.view() == b.view(); }

 private:
  void reserve(size_t n);
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace zv::archive
