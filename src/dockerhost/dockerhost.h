// Whether a Docker engine answers: the address from DOCKER_HOST and a ping sent
// straight to the engine's socket.
#pragma once

#include <string>

#include "base/context.h"
#include "base/result.h"

namespace zv::dockerhost {

struct HostAddress {
  std::string network;  // "unix" or "tcp"
  std::string address;  // a socket path, or host:port
  friend bool operator==(const HostAddress&, const HostAddress&) = default;
};

// The engine's address for a DOCKER_HOST value: "" is unix /var/run/docker.sock,
// tcp:// and http:// are tcp, unix:// a socket path; other schemes fail.
[[nodiscard]] base::Result<HostAddress> dockerHostAddress(const std::string& value);

// True when the engine named by DOCKER_HOST answered GET /_ping within 2 seconds,
// whatever the status; otherwise the failure (DOCKER_HOST unusable, refused,
// missing socket, no answer in time).
[[nodiscard]] base::Result<bool> Preflight(const base::Context& ctx);

}  // namespace zv::dockerhost
