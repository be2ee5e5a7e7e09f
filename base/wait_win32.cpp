// Waiting on descriptors on Windows, which has no poll over pipes.
//
// Each look asks every descriptor whether it is ready now: a pipe when bytes
// wait in it or its writer is gone (PeekNamedPipe), a console when a key has
// been pressed, anything else (a file, NUL) at once. Between looks the wait
// blocks on an event and on the consoles' input handles, with a timeout that
// starts at a millisecond and grows to kMaxNap: a ring of any doorbell (the
// context's cancel rings the waiter's own) sets the event, so a cancel and a
// doorbell wake the wait at once and only a child's output is seen a nap late.
//
// A pipe's free space cannot be asked for, so an item forWrite is ready at
// once and the write that follows may block; base's own writers to children
// write from a thread of their own.
#include "base/wait.h"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/ring_win32.h"

namespace base {
namespace {

constexpr DWORD kMaxNap = 32;  // milliseconds

HANDLE osHandle(int fd) {
  return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return ::GetFileType(h) == FILE_TYPE_CHAR && ::GetConsoleMode(h, &mode);
}

// A key press waits in the console's input. Other events (focus, mouse, key
// releases) ahead of it are taken out, so the console's handle stops being
// signalled for them.
bool consoleReady(HANDLE h) {
  for (;;) {
    INPUT_RECORD rec;
    DWORD n = 0;
    if (!::PeekConsoleInputW(h, &rec, 1, &n)) return true;  // the read tells
    if (n == 0) return false;
    if (rec.EventType == KEY_EVENT && rec.Event.KeyEvent.bKeyDown &&
        rec.Event.KeyEvent.uChar.UnicodeChar != 0)
      return true;
    if (!::ReadConsoleInputW(h, &rec, 1, &n)) return true;
  }
}

bool ready(int fd, bool forWrite) {
  const HANDLE h = osHandle(fd);
  if (h == INVALID_HANDLE_VALUE || forWrite) return true;
  switch (::GetFileType(h)) {
    case FILE_TYPE_PIPE: {
      DWORD avail = 0;
      // A failure is a broken pipe (the writer is gone) or a bad handle: the read tells.
      if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) return true;
      return avail > 0;
    }
    case FILE_TYPE_CHAR:
      return isConsole(h) ? consoleReady(h) : true;
    default:
      return true;
  }
}

// An auto-reset event that every doorbell ring sets while it lives.
class RingEvent {
 public:
  RingEvent()
      : event_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)), listener_([h = event_] {
          if (h) ::SetEvent(h);
        }) {}
  ~RingEvent() {
    if (event_) ::CloseHandle(event_);
  }
  RingEvent(const RingEvent&) = delete;
  RingEvent& operator=(const RingEvent&) = delete;
  HANDLE get() const { return event_; }

 private:
  HANDLE event_;
  RingListener listener_;
};

}  // namespace

Error FdWaiter::wait(std::span<WaitItem> items) {
  RingEvent rung;
  if (!rung.get()) return errorf("poll: CreateEventW: error {}", ::GetLastError());
  DWORD nap = 1;
  for (;;) {
    if (ctx_.done()) return ctx_.err();
    bool any = false;
    std::vector<HANDLE> handles{rung.get()};
    for (WaitItem& i : items) {
      i.ready = ready(i.fd, i.forWrite);
      any = any || i.ready;
      if (const HANDLE h = osHandle(i.fd); !i.forWrite && h != INVALID_HANDLE_VALUE && isConsole(h))
        handles.push_back(h);
    }
    if (any) return {};
    DWORD timeout = nap;
    if (auto left = ctx_.remaining())
      timeout = std::min<DWORD>(
          timeout,
          static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(*left).count() + 1));
    const DWORD w =
        ::WaitForMultipleObjects(static_cast<DWORD>(std::min<size_t>(handles.size(), MAXIMUM_WAIT_OBJECTS)),
                                 handles.data(), FALSE, timeout);
    if (w == WAIT_FAILED) return errorf("poll: WaitForMultipleObjects: error {}", ::GetLastError());
    // Woken by a ring: the next look is prompt again; asleep for the whole nap: a longer one.
    nap = w == WAIT_TIMEOUT ? std::min(nap * 2, kMaxNap) : 1;
  }
}

bool ReadyNow(int fd) { return ready(fd, false); }

Error WaitReadable(const Context& ctx, int fd) {
  if (ctx.done()) return ctx.err();
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<FdWaiter> waiter, FdWaiter::Make(ctx));
  WaitItem item{fd};
  return waiter->wait({&item, 1});
}

}  // namespace base
