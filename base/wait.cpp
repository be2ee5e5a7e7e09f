#include "base/wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "base/context.h"
#include "base/fs.h"

namespace base {

Error WaitReadable(const Context& ctx, int fd) {
  if (ctx.done()) return ctx.err();
  // The context's cancel rings an eventfd that the poll below also watches.
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return errorf("eventfd: {}", errnoText(errno));
  const int wakeFd = wake.get();
  Registration reg = ctx.onDone([wakeFd] {
    uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  });
  for (;;) {
    if (ctx.done()) return ctx.err();
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int timeout = -1;
    if (auto left = ctx.remaining())
      timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*left).count()) + 1;
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorf("poll: {}", errnoText(errno));
    }
    if (fds[0].revents != 0) return {};
    // A timeout or the wake: the check at the top decides.
  }
}

}  // namespace base
