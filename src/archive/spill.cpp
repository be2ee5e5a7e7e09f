#include "archive/spill.h"

#include <sys/stat.h>

#include <cerrno>
#include <new>
#include <utility>

#include "base/files.h"
#include "base/user_dirs.h"

namespace zv::archive {

std::string TempDir() { return base::TempDirectory(); }

base::Result<std::unique_ptr<SpillFile>> SpillFile::Create(const std::string& dir, std::string_view prefix) {
  ZV_ASSIGN_OR_RETURN(base::TempFile t, base::CreateTemp(dir.empty() ? TempDir() : dir, prefix, "", 0600));
  return std::unique_ptr<SpillFile>(new SpillFile(std::move(t.path), std::move(t.fd)));
}

base::Result<std::unique_ptr<SpillFile>> SpillFile::Adopt(std::string path) {
  ZV_ASSIGN_OR_RETURN(base::Fd fd, base::OpenRead(path, {.followSymlinks = false}));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::pathError("stat", path, errno);
  std::unique_ptr<SpillFile> f(new SpillFile(std::move(path), std::move(fd)));
  f->size_ = static_cast<uint64_t>(st.st_size);
  return f;
}

SpillFile::~SpillFile() {
  map_ = base::MappedFile();
  fd_.reset();
  (void)base::RemoveFile(path_);  // nothing more to do when it is already gone
}

base::Status SpillFile::append(std::string_view data) {
  ZV_TRY(base::WriteAll(fd_.get(), data, path_));
  size_ += data.size();
  return {};
}

std::string_view SpillFile::view() const {
  std::call_once(mapOnce_, [this] {
    if (size_ == 0) return;
    // The descriptor is write-only; the mapping opens the file for reading.
    auto mapped = base::MappedFile::Map(path_, static_cast<size_t>(size_));
    if (mapped.ok()) map_ = std::move(*mapped);
  });
  return map_.view();
}

base::Status SpillOutput::write(std::string_view data) {
  if (file_) return file_->append(data);
  if (buf_.size() + data.size() <= limit_) {
    try {
      buf_.append(data);
    } catch (const std::bad_alloc&) {
      return base::newError("gzip: out of memory");
    }
    return {};
  }
  ZV_ASSIGN_OR_RETURN(file_, SpillFile::Create(dir_, "zv-pack-"));
  ZV_TRY(file_->append(buf_.view()));
  buf_ = ByteBuffer();
  return file_->append(data);
}

ByteBuffer SpillOutput::takeMemory() {
  buf_.shrinkToFit();
  return std::exchange(buf_, ByteBuffer());
}

}  // namespace zv::archive
