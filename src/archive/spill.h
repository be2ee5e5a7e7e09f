// Archives too large to hold in memory: an output that moves to a temporary file
// past a size, and the file's owner, which removes it when it goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "archive/byte_buffer.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/mapped_file.h"
#include "base/result.h"

namespace zv::archive {

// Memory held for a context archive before it moves to a file.
inline constexpr size_t kSpillAbove = 64u << 20;

// The system's directory for temporary files: $TMPDIR, else /tmp (on Windows the user's own).
std::string TempDir();

// A temporary file (0600) holding finished bytes. Removed when the owner is
// destroyed: zv's handled signals unwind through normal returns, so every way
// out of a pack or a deploy removes it.
class SpillFile {
 public:
  // Creates dir/<prefix><random> (dir empty: TempDir()).
  [[nodiscard]] static base::Result<std::unique_ptr<SpillFile>> Create(const std::string& dir,
                                                                       std::string_view prefix);
  // Takes over the finished file at path (the caller's to give: it is removed
  // when the owner goes).
  [[nodiscard]] static base::Result<std::unique_ptr<SpillFile>> Adopt(std::string path);
  ~SpillFile();
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }
  // Appends data; failure: "write <path>: <reason>".
  [[nodiscard]] base::Status append(std::string_view data);
  // The whole content, mapped on first use; empty when it cannot be mapped. For
  // checks and small readers: the upload streams the file by path instead.
  std::string_view view() const;

 private:
  SpillFile(std::string path, base::Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  base::Fd fd_;
  uint64_t size_ = 0;
  mutable std::once_flag mapOnce_;
  mutable base::MappedFile map_;
};

// Keeps what is written in memory until it exceeds `limit` bytes, then moves it
// to a SpillFile named "zv-pack-*" in dir (empty: TempDir()) and appends there.
class SpillOutput final : public base::Writer {
 public:
  explicit SpillOutput(size_t limit = kSpillAbove, std::string dir = {})
      : limit_(limit), dir_(std::move(dir)) {}
  [[nodiscard]] base::Status write(std::string_view data) override;

  bool inFile() const { return file_ != nullptr; }
  // What was written, when it stayed in memory; the output is empty afterwards.
  ByteBuffer takeMemory();
  // The file, when it moved there; the output no longer owns it.
  std::unique_ptr<SpillFile> takeFile() { return std::move(file_); }

 private:
  size_t limit_;
  std::string dir_;
  ByteBuffer buf_;
  std::unique_ptr<SpillFile> file_;
};

}  // namespace zv::archive
