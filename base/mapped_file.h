// A file's bytes mapped into memory for reading, unmapped by their owner.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace base {

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  MappedFile& operator=(MappedFile&& o) noexcept {
    if (this != &o) {
      reset();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() { reset(); }

  // The first size bytes (at least 1) of the file at path, which must hold
  // them; failure: "mmap <path>: <reason>" (or the open's "open <path>: ...").
  [[nodiscard]] static Result<MappedFile> Map(const std::string& path, size_t size);

  std::string_view view() const { return {static_cast<const char*>(data_), size_}; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  MappedFile(void* data, size_t size) : data_(data), size_(size) {}
  void reset();

  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace base
