#include "archive/byte_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace zv::archive {

ByteBuffer::ByteBuffer(const ByteBuffer& other) { append(other.view()); }

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = other.capacity_ = 0;
}

ByteBuffer& ByteBuffer::operator=(ByteBuffer other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
  return *this;
}

ByteBuffer::~ByteBuffer() { std::free(data_); }

void ByteBuffer::reserve(size_t n) {
  if (n <= capacity_) return;
  // realloc lets the allocator remap large buffers instead of copying them.
  void* p = std::realloc(data_, n);
  if (!p) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  capacity_ = n;
}

void ByteBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  std::memcpy(extend(bytes.size()), bytes.data(), bytes.size());
}

char* ByteBuffer::extend(size_t n) {
  if (size_ + n > capacity_) reserve(std::max(size_ + n, capacity_ + capacity_ / 2 + 4096));
  char* at = data_ + size_;
  size_ += n;
  return at;
}

void ByteBuffer::shrinkToFit() {
  if (size_ == capacity_) return;
  if (size_ == 0) {
    std::free(data_);
    data_ = nullptr;
    capacity_ = 0;
    return;
  }
  if (void* p = std::realloc(data_, size_)) {
    data_ = static_cast<char*>(p);
    capacity_ = size_;
  }
}

}  // namespace zv::archive
