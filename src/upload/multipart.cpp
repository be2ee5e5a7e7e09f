#include "upload/multipart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "base/files.h"
#include "base/fs.h"
#include "base/text.h"

namespace zv::upload {

namespace {

constexpr size_t kReportPiece = 64 * 1024;
constexpr size_t kFileBuffer = 1 << 20;

}  // namespace

std::pair<int64_t, base::Error> counter::Write(std::string_view data) {
  int64_t written = 0;
  while (!data.empty()) {
    std::string_view piece = report ? data.substr(0, kReportPiece) : data;
    if (base::Status st = w->write(piece); !st.ok()) return {written, st.error()};
    data.remove_prefix(piece.size());
    written += static_cast<int64_t>(piece.size());
    n += static_cast<int64_t>(piece.size());
    if (report) report(n, total);
  }
  return {written, {}};
}

bool counter::measuring() const { return dynamic_cast<const discard*>(w) != nullptr; }

base::Result<base::Writer*> MultipartWriter::createPart(std::string_view name, std::string_view filename,
                                                        std::string_view contentType) {
  std::string head = parts_ > 0 ? fmt::format("\r\n--{}\r\n", boundary_) : fmt::format("--{}\r\n", boundary_);
  head += fmt::format("Content-Disposition: form-data; name={}; filename={}\r\n", base::quote(name),
                      base::quote(filename));
  head += fmt::format("Content-Type: {}\r\n\r\n", contentType);
  ++parts_;
  if (base::Status st = w_.write(head); !st.ok()) return st.error();
  return &w_;
}

base::Status MultipartWriter::close() {
  return w_.write(parts_ > 0 ? fmt::format("\r\n--{}--\r\n", boundary_)
                             : fmt::format("--{}--\r\n", boundary_));
}

base::Result<base::Writer*> createPart(MultipartWriter& mw, std::string_view name, std::string_view filename,
                                       std::string_view contentType) {
  return mw.createPart(name, filename, contentType);
}

base::Status writeField(MultipartWriter& mw, std::string_view name, std::string_view filename,
                        std::string_view contentType, std::string_view data) {
  ZV_ASSIGN_OR_RETURN(base::Writer * part, createPart(mw, name, filename, contentType));
  return part->write(data);
}

base::Status writeFilePart(MultipartWriter& mw, std::string_view name, std::string_view filename,
                           std::string_view contentType, const std::string& path) {
  // Streamed, not read whole: an image archive may run to gigabytes. These are
  // the program's own temporary files, so a FIFO is read like a file.
  ZV_ASSIGN_OR_RETURN(base::Fd f, base::OpenRead(path));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return base::pathError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return base::pathError("read", path, EISDIR);

  ZV_ASSIGN_OR_RETURN(base::Writer * part, createPart(mw, name, filename, contentType));
  if (auto* c = dynamic_cast<counter*>(part); c && c->measuring() && S_ISREG(st.st_mode)) {
    c->skip(static_cast<int64_t>(st.st_size));
    return {};
  }
#ifdef POSIX_FADV_SEQUENTIAL
  (void)::posix_fadvise(f.get(), 0, 0, POSIX_FADV_SEQUENTIAL);  // a hint: failure changes nothing
#endif
  auto buf = std::make_unique<char[]>(kFileBuffer);
  for (;;) {
    ssize_t got = ::read(f.get(), buf.get(), kFileBuffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::pathError("read", path, errno);
    }
    if (got == 0) return {};
    ZV_TRY(part->write(std::string_view(buf.get(), static_cast<size_t>(got))));
  }
}

}  // namespace zv::upload
