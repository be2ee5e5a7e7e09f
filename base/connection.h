// Reaching a TCP connection of this process that a library owns (an HTTP
// server's), to drop it on purpose.
#pragma once

namespace base {

// Shuts down both directions of this process's TCP connection whose local port
// is localPort and whose peer's port is peerPort, if there is one.
void ShutdownConnection(int localPort, int peerPort);

}  // namespace base
