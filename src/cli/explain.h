// Error explanation: a transport failure anywhere in an error chain has its
// own text replaced by one sentence that names the endpoint and says what to
// check, and a cancelled context's "context canceled" reads "cancelled"; every
// word that callers wrapped around it stays, and the incoming error stays
// reachable by unwrapping.
#pragma once

#include <string>

#include "base/error.h"
#include "base/http_errors.h"

namespace zv::cli {

// Message: msg; unwraps to err.
struct explained final : base::ErrorNode {
  explained(std::string msg, base::Error err) : msg(std::move(msg)), err(std::move(err)) {}
  std::string message() const override { return msg; }
  std::vector<base::Error> unwrap() const override { return {err}; }
  std::string msg;
  base::Error err;
};

// err unchanged when it holds neither a transport failure nor a context's
// cancellation; otherwise an explained error with that text rewritten. endpoint
// is the configured one (the hint that it may point somewhere else names it).
// Null stays null.
base::Error Explain(const base::Error& err, const std::string& endpoint);

// The sentence for one transport failure found in err, endpoint the configured one.
std::string explainTransport(const base::Error& err, const base::http::TransportError& failure,
                             const std::string& endpoint);

// scheme://host[:port] of url, or url unchanged when it has no host or does not parse.
std::string endpointOf(const std::string& url);

// True for loopback IP addresses, "localhost" and names ending in ".localhost".
bool isLoopback(const std::string& url);

}  // namespace zv::cli
