#include "cli/explain.h"

#include <cstring>
#include <optional>

#include "base/context.h"
#include "base/host.h"
#include "base/text.h"
#include "cli/exit.h"

namespace zv::cli {
namespace {

struct UrlParts {
  std::string scheme, host;  // host with its port, as written
};

bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

std::optional<UrlParts> parseUrl(const std::string& url) {
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  auto sep = url.find("://");
  if (sep == std::string::npos) return std::nullopt;
  UrlParts p;
  p.scheme = url.substr(0, sep);
  if (!validScheme(p.scheme)) return std::nullopt;
  std::string rest = url.substr(sep + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  for (char c : authority)
    if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' || c == '|' ||
        c == '}')
      return std::nullopt;
  if (!authority.empty() && authority[0] == '[' && authority.find(']') == std::string::npos) return std::nullopt;
  p.host = authority;
  return p;
}

// The host without its port; a bracketed IPv6 literal loses its brackets.
std::string hostname(const std::string& hostPort) {
  if (!hostPort.empty() && hostPort[0] == '[') {
    auto close = hostPort.find(']');
    return hostPort.substr(1, close - 1);
  }
  auto colon = hostPort.rfind(':');
  return colon == std::string::npos ? hostPort : hostPort.substr(0, colon);
}

std::string elsewhere(const std::string& e, const std::string& configured) {
  if (e == endpointOf(configured))
    return " (--endpoint, --staging or `endpoint:` in .zv.yml point zv somewhere else)";
  return "";
}

std::string refusedRemedy(const std::string& e) {
  return isLoopback(e) ? "is the platform running?" : "check the endpoint is right and that the platform is up";
}

}  // namespace

std::string endpointOf(const std::string& url) {
  auto p = parseUrl(url);
  if (!p || p->host.empty()) return base::http::Redacted(url);
  return p->scheme + "://" + p->host;
}

bool isLoopback(const std::string& url) {
  auto p = parseUrl(url);
  if (!p) return false;
  std::string host = hostname(p->host);
  // Names are compared as written (LOCALHOST is not taken for one); addresses
  // through the one loopback check.
  constexpr std::string_view kSuffix = ".localhost";
  if (host == "localhost" || host.ends_with(kSuffix)) return true;
  if (base::ToLower(host) == "localhost") return false;
  return base::IsLoopbackHost(host);
}

namespace {

bool cancelled(const base::Error& err) {
  return base::is(err, base::Canceled) || base::is(err, Interrupted) || base::is(err, Terminated);
}

}  // namespace

std::string explainTransport(const base::Error& err, const base::http::TransportError& failure,
                             const std::string& configured) {
  namespace http = base::http;
  const std::string url = endpointOf(failure.url);
  // The URL may come from a project file or from the platform: shown, never obeyed.
  const std::string e = base::EscapeControls(url);
  auto hint = [&] { return elsewhere(url, configured); };
  if (cancelled(err)) return "cancelled";
  if (base::is(err, http::ErrConnectionRefused))
    return "nothing is listening at " + e + " \u2014 " + refusedRemedy(url) + hint();
  if (base::as<http::DNSError>(err))
    return e + " does not resolve \u2014 check the address for a typo, and that you are online" + hint();
  if (base::is(err, http::ErrNoRouteToHost) || base::is(err, http::ErrNetworkUnreachable))
    return "no route to " + e + " \u2014 check your network connection" + hint();
  if (const auto* cert = base::as<http::CertificateError>(err))
    return e + " presented a TLS certificate zv could not verify: " + cert->cause.message();
  if (base::as<http::TimeoutError>(err) || base::is(err, base::DeadlineExceeded))
    return e + " did not answer in time \u2014 try again, or check the endpoint is right" + hint();
  if (base::is(err, http::ErrConnectionReset) || base::is(err, http::ErrBrokenPipe) || base::is(err, http::ErrEOF) ||
      base::is(err, http::ErrUnexpectedEOF))
    return e + " closed the connection before it answered \u2014 try again";
  return "could not reach " + e + ": " + failure.cause.message();
}

base::Error Explain(const base::Error& err, const std::string& endpoint) {
  if (!err) return err;
  std::string msg = err.message();
  const auto* failure = base::as<base::http::TransportError>(err);
  if (failure) {
    std::string own = failure->message();
    if (auto at = msg.find(own); at != std::string::npos)
      msg.replace(at, own.size(), explainTransport(err, *failure, endpoint));
    return base::makeError<explained>(std::move(msg), err);
  }
  // Work that saw its context end (packing, a prompt) says so as a cancelled
  // request does, not in the context's own words.
  if (!base::is(err, base::Canceled)) return err;
  std::string own = base::Canceled.message();
  if (auto at = msg.find(own); at != std::string::npos) msg.replace(at, own.size(), "cancelled");
  return base::makeError<explained>(std::move(msg), err);
}

}  // namespace zv::cli
