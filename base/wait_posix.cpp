// poll() on the caller's descriptors and a doorbell that the context's cancel
// rings, so a cancel wakes the wait at once and a deadline bounds its timeout.
#include "base/wait.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <vector>

namespace base {

Error FdWaiter::wait(std::span<WaitItem> items) {
  std::vector<pollfd> fds;
  fds.reserve(items.size() + 1);
  for (;;) {
    if (ctx_.done()) return ctx_.err();
    fds.clear();
    for (const WaitItem& i : items)
      fds.push_back({i.fd, static_cast<short>(i.forWrite ? POLLOUT : POLLIN), 0});
    fds.push_back({wake_.fd(), POLLIN, 0});
    int timeout = -1;
    if (auto left = ctx_.remaining())
      timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*left).count()) + 1;
    if (::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout) < 0) {
      if (errno == EINTR) continue;
      return errorf("poll: {}", errnoText(errno));
    }
    bool any = false;
    for (size_t i = 0; i < items.size(); ++i) {
      items[i].ready = fds[i].revents != 0;
      any = any || items[i].ready;
    }
    if (any) return {};
    // A timeout or the wake: the check at the top decides.
  }
}

bool ReadyNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

Error WaitReadable(const Context& ctx, int fd) {
  if (ctx.done()) return ctx.err();
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<FdWaiter> waiter, FdWaiter::Make(ctx));
  WaitItem item{fd};
  return waiter->wait({&item, 1});
}

}  // namespace base
