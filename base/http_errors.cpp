#include "base/http_errors.h"

#include "base/text.h"

namespace base::http {

const Error ErrConnectionRefused = newError("connection refused");
const Error ErrNoRouteToHost = newError("no route to host");
const Error ErrNetworkUnreachable = newError("network is unreachable");
const Error ErrConnectionReset = newError("connection reset by peer");
const Error ErrBrokenPipe = newError("broken pipe");
const Error ErrEOF = newError("EOF");
const Error ErrUnexpectedEOF = newError("unexpected EOF");
const Error ErrHeaderTooLong = newError("the answer has a header line longer than 100 KiB");

std::string Redacted(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  size_t at = url.rfind('@', end - 1);
  if (at == std::string::npos || at < start) return url;
  size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

std::string TransportError::message() const {
  return op + " " + quote(Redacted(url)) + ": " + cause.message();
}

}  // namespace base::http
