#include "base/http_errors.h"

#include "base/text.h"

namespace base::http {

const Error ErrConnectionRefused = newError("connection refused");
const Error ErrNoRouteToHost = newError("no route to host");
const Error ErrNetworkUnreachable = newError("network is unreachable");
const Error ErrConnectionReset = newError("connection reset by peer");
const Error ErrEOF = newError("EOF");
const Error ErrUnexpectedEOF = newError("unexpected EOF");

std::string TransportError::message() const { return op + " " + quote(url) + ": " + cause.message(); }

}  // namespace base::http
