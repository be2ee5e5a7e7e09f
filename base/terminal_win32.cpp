// Consoles through the console API: a descriptor is a terminal when its handle
// has a console mode, and a secret is read key by key, so nothing is echoed and
// the wait can end with the context.
#include "base/terminal.h"

#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "base/wide_win32.h"

namespace base {

namespace {

HANDLE ConsoleHandle(int fd) {
  if (fd < 0) return INVALID_HANDLE_VALUE;
  auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) ? h : INVALID_HANDLE_VALUE;
}

// An event set when the context ends, for WaitForMultipleObjects.
class DoneEvent {
 public:
  explicit DoneEvent(const Context& ctx) : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (event_) reg_ = ctx.onDone([h = event_] { ::SetEvent(h); });
  }
  ~DoneEvent() {
    reg_ = Registration();  // waits out a callback still running
    if (event_) ::CloseHandle(event_);
  }
  DoneEvent(const DoneEvent&) = delete;
  DoneEvent& operator=(const DoneEvent&) = delete;
  HANDLE get() const { return event_; }

 private:
  HANDLE event_;
  Registration reg_;
};

// Reads a line from a descriptor that is no console (a pipe or a file), byte by byte.
Result<std::string> ReadLinePlain(int fd) {
  std::string line;
  for (;;) {
    char c;
    const int got = ::_read(fd, &c, 1);
    if (got < 0) return errorf("read: {}", std::strerror(errno));
    if (got == 0) {
      if (line.empty()) return ErrEndOfInput;
      break;
    }
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

bool IsTerminal(int fd) { return ConsoleHandle(fd) != INVALID_HANDLE_VALUE; }

// The console's mode is where PrepareProcess's attempt is recorded: the flag
// stays off where the console refused it.
bool ConsoleTakesEscapes(int fd) {
  const HANDLE h = ConsoleHandle(fd);
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) &&
         (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

Result<std::string> ReadLineNoEcho(const Context& ctx, int fd, const std::function<Status()>& prompt) {
  // Keys are read as events, so nothing typed is ever echoed: the prompt may go first.
  if (prompt)
    if (Status st = prompt(); !st.ok()) return st.error();
  const HANDLE in = ConsoleHandle(fd);
  if (in == INVALID_HANDLE_VALUE) return ReadLinePlain(fd);
  DoneEvent done(ctx);
  if (!done.get()) return errorf("CreateEventW: error {}", ::GetLastError());
  std::wstring line;
  for (;;) {
    if (Error e = ctx.err()) return e;
    const HANDLE handles[] = {done.get(), in};
    const DWORD w = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (w == WAIT_OBJECT_0) return ctx.err();
    if (w != WAIT_OBJECT_0 + 1) return errorf("WaitForMultipleObjects: error {}", ::GetLastError());
    INPUT_RECORD rec;
    DWORD n = 0;
    if (!::ReadConsoleInputW(in, &rec, 1, &n)) return errorf("ReadConsoleInputW: error {}", ::GetLastError());
    if (n == 0 || rec.EventType != KEY_EVENT || !rec.Event.KeyEvent.bKeyDown) continue;
    const wchar_t c = rec.Event.KeyEvent.uChar.UnicodeChar;
    for (WORD i = 0; i < rec.Event.KeyEvent.wRepeatCount; ++i) {
      if (c == L'\r' || c == L'\n') return Narrow(line);
      if (c == 0x1a && line.empty()) return ErrEndOfInput;  // Ctrl-Z, the console's end of input
      if (c == L'\b') {
        if (!line.empty()) line.pop_back();
      } else if (c != 0) {
        line.push_back(c);
      }
    }
  }
}

}  // namespace base
