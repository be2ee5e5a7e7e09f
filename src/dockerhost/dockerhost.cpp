#include "dockerhost/dockerhost.h"

#include <chrono>
#include <memory>

#include "base/env.h"
#include "base/http.h"
#include "base/text.h"

namespace zv::dockerhost {
namespace {

struct URL {
  std::string scheme, host, path;
};

bool schemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return first ? alpha : alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The parts of a URL that DOCKER_HOST uses, with the URL parser's refusals.
base::Result<URL> parseURL(const std::string& raw) {
  auto fail = [&](const std::string& why) { return base::errorf("parse {}: {}", base::quote(raw), why); };
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  URL u;
  std::string_view rest = raw;
  if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
    std::string_view s = rest.substr(0, colon);
    bool valid = !s.empty();
    for (size_t i = 0; i < s.size() && valid; ++i) valid = schemeChar(s[i], i == 0);
    if (colon == 0) return fail("missing protocol scheme");
    if (valid) {
      u.scheme = base::ToLower(s);
      rest.remove_prefix(colon + 1);
    }
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    u.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view port;
    if (authority.starts_with("[")) {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      port = authority.substr(close + 1);
      if (!port.empty() && port.front() != ':')
        return fail(fmt::format("invalid port {} after host", base::quote(port)));
    } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
      port = authority.substr(c);
    }
    for (char c : port.empty() ? std::string_view() : port.substr(1))
      if (c < '0' || c > '9') return fail(fmt::format("invalid port {} after host", base::quote(port)));
    u.host = std::string(authority);
  } else if (u.scheme.empty()) {
    u.path = std::string(rest);
  }
  return u;
}

}  // namespace

base::Result<HostAddress> dockerHostAddress(const std::string& value) {
  if (value.empty()) return HostAddress{"unix", "/var/run/docker.sock"};
  auto u = parseURL(value);
  if (!u.ok()) return base::wrapf(u.error(), "DOCKER_HOST {}: {}", base::quote(value), u.error().message());
  if (u->scheme == "tcp" || u->scheme == "http") {
    if (u->host.empty()) return base::errorf("DOCKER_HOST {}: no host", base::quote(value));
    return HostAddress{"tcp", u->host};
  }
  if (u->scheme == "unix") {
    if (u->path.empty()) return base::errorf("DOCKER_HOST {}: no socket path", base::quote(value));
    return HostAddress{"unix", u->path};
  }
  return base::errorf("DOCKER_HOST {}: unsupported scheme {} (only unix:// and tcp:// are)",
                      base::quote(value), base::quote(u->scheme));
}

base::Result<bool> Preflight(const base::Context& ctx) {
  ZV_ASSIGN_OR_RETURN(HostAddress addr, dockerHostAddress(base::Getenv("DOCKER_HOST")));
  auto [pingCtx, cancel] = base::Context::WithTimeout(ctx, std::chrono::seconds(2));
  // A transport of its own: no connection of the registry's is reused for the engine.
  base::http::Client client(std::make_shared<base::http::Transport>(), std::chrono::milliseconds(0));
  base::http::Request req;
  req.url = "http://docker/_ping";
  req.noProxy = true;
  if (addr.network == "unix")
    req.unixSocket = addr.address;
  else
    req.connectTo = addr.address;
  auto resp = client.Send(pingCtx, std::move(req));
  if (!resp.ok()) {
    cancel();
    return resp.error();
  }
  std::string body;
  base::Error readErr = resp->readAll(body, 1 << 20);
  (void)readErr;  // any answer counts
  resp->close();
  cancel();
  return true;
}

}  // namespace zv::dockerhost
