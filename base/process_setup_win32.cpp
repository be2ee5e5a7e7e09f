// The Windows process entry: standard streams that exist and pass bytes as
// written, and a console that takes UTF-8 and the terminal's escape sequences
// (colour, the spinner's redraws, hyperlinks).
#include "base/process_setup.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <initializer_list>

namespace base {

void PrepareProcess() {
  const DWORD kStd[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int fd = 0; fd <= 2; ++fd) {
    const HANDLE h = ::GetStdHandle(kStd[fd]);
    if (h != nullptr && h != INVALID_HANDLE_VALUE) continue;
    // A stream the parent did not give reads as empty and swallows writes, and
    // children started later see the same.
    const int null = ::_open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
    if (null < 0) continue;
    if (null != fd) {
      (void)::_dup2(null, fd);
      (void)::_close(null);
    }
    ::SetStdHandle(kStd[fd], reinterpret_cast<HANDLE>(::_get_osfhandle(fd)));
  }
  // Text mode would turn every "\n" into "\r\n" and end reads at a Ctrl-Z.
  for (int fd = 0; fd <= 2; ++fd) (void)::_setmode(fd, _O_BINARY);
  ::SetConsoleCP(CP_UTF8);
  ::SetConsoleOutputCP(CP_UTF8);
  // Where the console cannot take escape sequences (before Windows 10) the
  // mode stays as it was, and output stays plain.
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE h = ::GetStdHandle(which);
    DWORD mode = 0;
    if (::GetConsoleMode(h, &mode))
      (void)::SetConsoleMode(h, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
}

}  // namespace base
