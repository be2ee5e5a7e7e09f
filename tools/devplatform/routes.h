// The dev platform's route table: method and path pattern to handler. Paths are
// matched on the raw request target, split at "/" and decoded per segment, so
// a name with an escaped "/" stays one segment.
#pragma once

#include <string>
#include <vector>

#include "tools/devplatform/server_impl.h"

namespace devplatform {

enum class Access {
  token,  // needs a valid bearer token; the handler runs under the state lock
  open,   // no token (device login, admin, pages, install files)
};

struct Route {
  const char* method;
  // Segments separated by "/"; "{}" takes any one segment, a last "*" takes
  // the rest (zero or more segments, joined by "/").
  const char* pattern;
  Access access;
  bool streamsBody;  // the handler reads the body as it streams (the upload)
  void (Server::Impl::*handler)(Call&);
};

// Every route the platform serves.
const std::vector<Route>& Routes();

// The raw path of a target (the query left out) split at "/" and each segment
// percent-decoded; a trailing "/" adds no segment.
std::vector<std::string> PathSegments(const std::string& target);

// The route for a method (HEAD is served as GET) and raw target, or null; the
// segments standing for its "{}" and "*" go to args.
const Route* FindRoute(const std::string& method, const std::string& target, std::vector<std::string>& args);

}  // namespace devplatform
