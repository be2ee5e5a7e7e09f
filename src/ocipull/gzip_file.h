// A gzip writer that streams into a file descriptor at the default compression
// level (header mtime 0, OS 255) and hashes the uncompressed bytes with SHA-256
// on the way: the archive is never held in memory.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "bundle/tar_writer.h"

namespace zv::ocipull {

class GzipFileWriter final : public bundle::TarSink {
 public:
  // fd is not owned; path names it in errors.
  GzipFileWriter(int fd, std::string path);
  ~GzipFileWriter() override;

  std::span<char> space() override;
  [[nodiscard]] base::Status commit(size_t n) override;
  // Ends the gzip member.
  [[nodiscard]] base::Status finish();
  // SHA-256 of everything committed, 64 lower-case hex digits; once.
  std::string digest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::ocipull
