// Helpers shared by the client's sources; not part of the library's interface.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"
#include "zvclient/client/client.h"

namespace zvclient::client {

// Set at construction and only read afterwards, apart from the contract
// version, which is replaced under its lock.
struct Client::State {
  std::string base;
  std::string token;
  base::http::Client hc;
  mutable std::mutex mu;
  std::string contractVersion;  // guarded by mu
};

}  // namespace zvclient::client

namespace zvclient::client::detail {

// "?org=<org>", or "" for the token's default organization.
inline std::string orgQuery(const std::string& org) {
  return org.empty() ? "" : "?org=" + base::http::QueryEscape(org);
}

// The URL of one application under base; app must be a usable path segment.
inline base::Result<std::string> appURL(const std::string& base, const std::string& app) {
  ZV_ASSIGN_OR_RETURN(std::string seg, PathSegment(app, "application name"));
  return base + "/cli/applications/" + seg;
}

// .../applications/{app}/deployments/{name}{suffix}[?org]; what says what name is.
inline base::Result<std::string> deploymentURL(const std::string& base, const std::string& app,
                                               const std::string& name, std::string_view what,
                                               std::string_view suffix, const std::string& org) {
  ZV_ASSIGN_OR_RETURN(std::string at, appURL(base, app));
  ZV_ASSIGN_OR_RETURN(std::string seg, PathSegment(name, what));
  return at + "/deployments/" + seg + std::string(suffix) + orgQuery(org);
}

// .../organizations/{org}{suffix}.
inline base::Result<std::string> orgURL(const std::string& base, const std::string& org, std::string_view suffix) {
  ZV_ASSIGN_OR_RETURN(std::string seg, PathSegment(org, "organization name"));
  return base + "/cli/organizations/" + seg + std::string(suffix);
}

// A request with no body.
inline base::http::Request bareRequest(std::string method, std::string url) {
  base::http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  return req;
}

// "Bearer <token>" for a request to url, or ErrTokenControl when the token
// holds a control character (C0, DEL or C1): it would break or forge header
// lines; or ErrPlainHTTP when url is plain http to a host that is not
// loopback, where anyone on the way could read the token. endpoint names the
// destination in that refusal.
base::Result<std::string> bearer(std::string_view token, const std::string& url, const std::string& endpoint);

// Null, or the error of PathSegment for name.
base::Error checkSegment(std::string_view name, std::string_view what);

// APIErrorFrom, except that the body's summary never becomes the message
// (the body may hold a secret): without error/detail/title the text is the
// "%s (HTTP %d)" form.
APIError APIErrorWithoutBody(int status, std::string_view body);

// The APIError of a failed stream answer (reads and closes its body).
APIError errorFrom(base::http::Response& resp);

// Outcome of the fast frame reader: decoded, not decodable, or a shape it
// leaves to the ordinary decoder.
enum class FastDecode { Ok, Fail, Unsure };
FastDecode decodeFrameFast(std::string_view line, ProgressFrame& out);
FastDecode decodeFrameFast(std::string_view line, LogFrame& out);

// A frame line that no JSON parser takes because of its text, made one that
// does: invalid UTF-8 bytes become the visible text \xNN, a lone surrogate
// escape becomes U+FFFD. nullopt when there was nothing to mend.
std::optional<std::string> mendFrameText(std::string_view line);

// What a stream does with one line.
enum class FrameAction { Skip, Deliver, End };

// Decodes one progress line into out (trimmed, blank and undecodable lines
// skipped, pings skipped, frames without content skipped).
FrameAction progressLine(std::string_view line, ProgressFrame& out);
// The same for a log line: delivered when it carries a non-empty line.
FrameAction logLine(std::string_view line, LogFrame& out);

constexpr size_t kStreamStartBuffer = 64 * 1024;
constexpr size_t kStreamMaxLine = 1024 * 1024;

// Splits a body into lines ("\r\n" or "\n"; the last may lack it). A line of
// up to kStreamMaxLine bytes (its line ending left out) is read; a longer one
// is a read failure.
class LineScanner {
 public:
  explicit LineScanner(base::http::Response& resp) : resp_(resp) { buf_.reserve(kStreamStartBuffer); }
  // The next line; nullopt at the end of the body or on failure (see err()).
  std::optional<std::string_view> next();
  const base::Error& err() const { return err_; }

 private:
  base::http::Response& resp_;
  std::string buf_;
  size_t start_ = 0, scanned_ = 0;
  bool eof_ = false;
  base::Error err_;
};

}  // namespace zvclient::client::detail
