// A view of a file mapping; the view keeps the mapping and the file open, so
// both handles are closed as soon as it exists.
#include "base/mapped_file.h"

#include <windows.h>

#include "base/fs.h"
#include "base/wide_win32.h"

namespace base {
namespace {

struct HandleCloser {
  HANDLE h;
  ~HandleCloser() {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

Error lastError(std::string_view op, std::string_view path) {
  return pathError(op, path, ErrnoFromWindows(::GetLastError()));
}

}  // namespace

Result<MappedFile> MappedFile::Map(const std::string& path, size_t size) {
  HandleCloser file{::CreateFileW(Widen(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (file.h == INVALID_HANDLE_VALUE) return lastError("open", path);
  const unsigned long long end = size;
  HandleCloser mapping{::CreateFileMappingW(file.h, nullptr, PAGE_READONLY, static_cast<DWORD>(end >> 32),
                                            static_cast<DWORD>(end), nullptr)};
  if (!mapping.h) return lastError("mmap", path);
  void* p = ::MapViewOfFile(mapping.h, FILE_MAP_READ, 0, 0, size);
  if (!p) return lastError("mmap", path);
  return MappedFile(p, size);
}

void MappedFile::reset() {
  if (data_) ::UnmapViewOfFile(data_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace base
