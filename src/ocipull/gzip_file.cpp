#include "ocipull/gzip_file.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <vector>

#include "base/fs.h"
#include "oci/digest.h"

namespace zv::ocipull {
namespace {
constexpr size_t kChunk = 1 << 20;

}  // namespace

struct GzipFileWriter::Impl {
  Impl(int fd, std::string path) : fd_(fd), path_(std::move(path)), in_(kChunk), out_(kChunk) {
    zs_.zalloc = Z_NULL;
    zs_.zfree = Z_NULL;
    zs_.opaque = Z_NULL;
    ok_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    if (ok_) {
      header_.os = 255;  // unknown: the same bytes on every system
      header_.time = 0;
      deflateSetHeader(&zs_, &header_);
    }
  }
  ~Impl() {
    if (ok_) deflateEnd(&zs_);
  }

  std::span<char> space() { return {in_.data(), in_.size()}; }

  base::Status commit(size_t n) {
    if (!ok_) return base::newError("gzip: cannot initialise the compressor");
    hash_.update(std::string_view(in_.data(), n));
    return deflateSome(n, Z_NO_FLUSH);
  }

  base::Status finish() {
    if (!ok_) return base::newError("gzip: cannot initialise the compressor");
    return deflateSome(0, Z_FINISH);
  }

  std::string digest() { return hash_.hex(); }

  base::Status deflateSome(size_t n, int flush) {
    zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
    zs_.avail_in = static_cast<uInt>(n);
    for (;;) {
      zs_.next_out = reinterpret_cast<Bytef*>(out_.data());
      zs_.avail_out = static_cast<uInt>(out_.size());
      int rc = deflate(&zs_, flush);
      if (rc == Z_STREAM_ERROR) return base::newError("gzip: compressor failed");
      ZV_TRY(writeOut(out_.size() - zs_.avail_out));
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (zs_.avail_in == 0 && zs_.avail_out != 0)) return {};
    }
  }

  base::Status writeOut(size_t n) {
    for (size_t off = 0; off < n;) {
      ssize_t w = ::write(fd_, out_.data() + off, n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::pathError("write", path_, errno);
      }
      off += static_cast<size_t>(w);
    }
    return {};
  }

  int fd_;
  std::string path_;
  std::vector<char> in_, out_;
  z_stream zs_{};
  gz_header header_{};
  bool ok_ = false;
  oci::Sha256 hash_;
};


GzipFileWriter::GzipFileWriter(int fd, std::string path) : impl_(std::make_unique<Impl>(fd, std::move(path))) {}
GzipFileWriter::~GzipFileWriter() = default;
std::span<char> GzipFileWriter::space() { return impl_->space(); }
base::Status GzipFileWriter::commit(size_t n) { return impl_->commit(n); }
base::Status GzipFileWriter::finish() { return impl_->finish(); }
std::string GzipFileWriter::digest() { return impl_->digest(); }

}  // namespace zv::ocipull
