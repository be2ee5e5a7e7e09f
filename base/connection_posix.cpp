// The socket is found among this process's descriptors by its two port
// numbers. POSIX has no list of open descriptors, so every number below the
// descriptor limit is tried; only the dev platform's fault injection calls it.
#include "base/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>

namespace base {

void ShutdownConnection(int localPort, int peerPort) {
  rlimit limit{};
  rlim_t top = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) top = limit.rlim_cur;
  // A limit raised to millions would make every fault a long scan.
  top = std::min<rlim_t>(top, 1 << 16);
  for (int fd = 3; fd < static_cast<int>(top); ++fd) {
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    auto port = [](const sockaddr_storage& a) -> int {
      if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
      if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
      return -1;
    };
    if (port(local) == localPort && port(peer) == peerPort) {
      ::shutdown(fd, SHUT_RDWR);
      break;
    }
  }
}

}  // namespace base
