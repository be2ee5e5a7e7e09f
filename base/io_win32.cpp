// Descriptors on Windows: C runtime descriptors for files and pipes, the
// console's own wide calls for a console. The console takes and gives UTF-16,
// whatever its code page, so text there goes through WriteConsoleW and
// ReadConsoleW; everywhere else bytes pass as they are.
#include "base/io.h"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/fs.h"
#include "base/terminal.h"
#include "base/wide_win32.h"

namespace base {
namespace {

HANDLE osHandle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// How many bytes at the end of s start a UTF-8 sequence that s does not finish.
size_t unfinishedTail(std::string_view s) {
  for (size_t back = 1; back <= std::min<size_t>(3, s.size()); ++back) {
    const auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return len > back ? back : 0;
  }
  return 0;
}

}  // namespace

FdWriter::FdWriter(int fd) : fd_(fd), tty_(IsTerminal(fd)) {}

Status FdWriter::write(std::string_view data) {
  if (tty_) {
    std::string text = carry_;
    text.append(data);
    const size_t tail = unfinishedTail(text);
    carry_ = text.substr(text.size() - tail);
    text.resize(text.size() - tail);
    std::wstring wide = Widen(text);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(rest.size(), 16384));
      if (!::WriteConsoleW(osHandle(fd_), rest.data(), chunk, &n, nullptr) || n == 0)
        return errorf("write: {}", errnoText(ErrnoFromWindows(::GetLastError())));
      rest.remove_prefix(n);
    }
    return {};
  }
  while (!data.empty()) {
    const unsigned chunk = data.size() > INT_MAX ? INT_MAX : static_cast<unsigned>(data.size());
    const int n = ::_write(fd_, data.data(), chunk);
    if (n < 0) return errorf("write: {}", std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

FdReader::FdReader(int fd) : fd_(fd), tty_(IsTerminal(fd)) {}

Result<size_t> FdReader::read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (tty_) {
    if (pending_.empty()) {
      wchar_t wide[4096];
      DWORD got = 0;
      if (!::ReadConsoleW(osHandle(fd_), wide, static_cast<DWORD>(std::size(wide)), &got, nullptr))
        return errorf("read: {}", errnoText(ErrnoFromWindows(::GetLastError())));
      pending_ = Narrow({wide, got});
      // Ctrl-Z at the start of a line is the console's end of input.
      if (pending_.starts_with('\x1a')) {
        pending_.clear();
        return size_t{0};
      }
      if (pending_.empty()) return size_t{0};
    }
    const size_t k = std::min(n, pending_.size());
    std::memcpy(buf, pending_.data(), k);
    pending_.erase(0, k);
    return k;
  }
  const unsigned chunk = n > INT_MAX ? INT_MAX : static_cast<unsigned>(n);
  const int got = ::_read(fd_, buf, chunk);
  if (got < 0) return errorf("read: {}", std::strerror(errno));
  return static_cast<size_t>(got);
}

}  // namespace base
