// Anonymous pipes as C runtime descriptors, so the callers' int descriptors
// work unchanged. Neither end is inheritable: a child gets its ends through
// an explicit handle list (child_win32.cpp), never by inheriting everything.
#include "base/pipe.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>

#include "base/wide_win32.h"

namespace base {
namespace {

constexpr DWORD kPipeBuffer = 64 * 1024;

int toFd(HANDLE h, int flags) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) ::CloseHandle(h);
  return fd;
}

}  // namespace

int OpenPipe(Fd& read, Fd& write) {
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, nullptr, kPipeBuffer)) return ErrnoFromWindows(::GetLastError());
  Fd rf(toFd(r, _O_RDONLY));
  if (rf.get() < 0) {
    ::CloseHandle(w);
    return EMFILE;
  }
  Fd wf(toFd(w, _O_WRONLY));
  if (wf.get() < 0) return EMFILE;
  read = std::move(rf);
  write = std::move(wf);
  return 0;
}

}  // namespace base
