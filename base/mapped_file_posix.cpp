#include "base/mapped_file.h"

#include <sys/mman.h>

#include <cerrno>

#include "base/files.h"

namespace base {

Result<MappedFile> MappedFile::Map(const std::string& path, size_t size) {
  // The mapping outlives the descriptor it was made from.
  ZV_ASSIGN_OR_RETURN(Fd in, OpenRead(path, {.followSymlinks = false}));
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, in.get(), 0);
  if (p == MAP_FAILED) return pathError("mmap", path, errno);
  return MappedFile(p, size);
}

void MappedFile::reset() {
  if (data_) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace base
