// tarGzip: the tar stream goes through one fixed buffer that is hashed and then
// deflated straight into the destination file, so no archive is held in memory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fs.h"
#include "bundle/tar_writer.h"
#include "oci/digest.h"
#include "ocipull/pull.h"

namespace zv::ocipull {
namespace {

constexpr size_t kChunk = 1 << 20;

// A tar sink that hashes each committed piece and deflates it into a file.
class GzipFileSink final : public bundle::TarSink {
 public:
  GzipFileSink(int fd, std::string path) : fd_(fd), path_(std::move(path)), in_(kChunk), out_(kChunk) {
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
  ~GzipFileSink() override {
    if (ok_) deflateEnd(&zs_);
  }

  std::span<char> space() override { return {in_.data(), in_.size()}; }

  base::Status commit(size_t n) override {
    if (!ok_) return base::newError("gzip: cannot initialise the compressor");
    hash_.update(std::string_view(in_.data(), n));
    return deflateSome(n, Z_NO_FLUSH);
  }

  base::Status finish() {
    if (!ok_) return base::newError("gzip: cannot initialise the compressor");
    return deflateSome(0, Z_FINISH);
  }

  std::string digest() { return hash_.hex(); }

 private:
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

base::Status walk(bundle::TarWriter& tw, const std::string& root, const std::string& rel) {
  const std::string dirPath = rel.empty() ? root : root + "/" + rel;
  DIR* d = ::opendir(dirPath.c_str());
  if (!d) return base::pathError("open", dirPath, errno);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return base::pathError("readdir", dirPath, readErr);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string relName = rel.empty() ? n : rel + "/" + n;
    const std::string full = root + "/" + relName;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) return base::pathError("lstat", full, errno);
    bundle::TarHeader h;
    h.mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
      h.type = bundle::TarType::kDirectory;
      h.name = relName + "/";
      ZV_TRY(tw.writeHeader(h));
      ZV_TRY(walk(tw, root, relName));
    } else if (S_ISREG(st.st_mode)) {
      h.type = bundle::TarType::kRegular;
      h.name = relName;
      h.size = static_cast<uint64_t>(st.st_size);
      base::Fd fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (fd.get() < 0) return base::pathError("open", full, errno);
      ZV_TRY(tw.writeHeader(h));
      ZV_TRY(tw.copyFrom(fd.get(), full));
    } else {
      // A layout holds only directories and regular files.
      return base::errorf("tar: {}: not a regular file or directory", full);
    }
  }
  return {};
}

}  // namespace

base::Result<std::string> tarGzip(const std::string& directory, const std::string& destination) {
  base::Fd fd(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return base::pathError("open", destination, errno);
  GzipFileSink sink(fd.get(), destination);
  bundle::TarWriter tw(sink);
  base::Error walkErr = base::errorOf(walk(tw, directory, ""));
  base::Error tarErr = walkErr ? base::Error() : base::errorOf(tw.close());
  base::Error gzErr = (walkErr || tarErr) ? base::Error() : base::errorOf(sink.finish());
  if (base::Error e = base::join({walkErr, tarErr, gzErr})) return e;
  if (::close(fd.release()) != 0) return base::pathError("close", destination, errno);
  return sink.digest();
}

}  // namespace zv::ocipull
