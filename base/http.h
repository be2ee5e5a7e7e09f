// HTTP transport on libcurl: requests bound to a Context (cancel wakes a blocked
// transfer at once), optional whole-request time limits, one shared connection /
// DNS / TLS-session cache, redirects that never carry credentials to another
// host, and transport failures as base::http::TransportError.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/http_errors.h"
#include "base/io.h"
#include "base/result.h"

namespace base::http {

// Header fields in order; names compare case-insensitively.
class Headers {
 public:
  // Replaces every field named `name` with one field.
  void set(std::string_view name, std::string value);
  // Appends a field, keeping earlier ones of the same name.
  void add(std::string_view name, std::string value);
  // Removes every field named `name`.
  void remove(std::string_view name);
  // The first value of `name`, or "".
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A request body produced while the request is sent, with its exact length
// known up front (sent as Content-Length, never chunked). When `reader->fd()`
// is a pollable descriptor (a pipe from a producer thread), the transfer waits
// on it without blocking, so cancellation still wakes it at once.
struct BodyStream {
  Reader* reader = nullptr;  // not owned; must outlive the request
  int64_t length = 0;
};

struct Request {
  std::string method = "GET";  // upper case, as sent on the wire
  std::string url;
  Headers headers;
  std::string body;           // sent when `stream.reader` is null and hasBody()
  BodyStream stream;          // streamed body, if reader is set
  bool sendBody = false;      // send `body` even when empty (Content-Length: 0)
  // Asked before each redirect is followed, with the next URL; an error stops
  // the request there (as a TransportError naming that URL).
  std::function<Error(const std::string& next)> checkRedirect;
  // Abandons the request (a TimeoutError "no progress for <d>") when connecting
  // takes longer, or when no byte moves for this long while the answer is awaited
  // or read; zero: no such limit.
  std::chrono::milliseconds stallTimeout{0};
  // Every connection goes to this Unix socket instead of the URL's host.
  std::string unixSocket;
  // Every TCP connection goes to this "host:port" instead of the URL's host,
  // which is then never resolved.
  std::string connectTo;
  // Never through a proxy, whatever the environment says.
  bool noProxy = false;
  // On a new connection, never a pooled one: a server may close an idle
  // connection just as a request arrives, and a streamed body cannot be resent.
  bool freshConnection = false;

  bool hasBody() const { return stream.reader != nullptr || sendBody || !body.empty(); }
};

class Transfer;

// An answer whose header has arrived; the body is read on demand. Move-only;
// destroying it ends the transfer and frees the connection.
class Response {
 public:
  Response();
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status = 0;
  Headers headers;
  std::string url;  // the URL that answered (after redirects)

  // Reads up to n body bytes; 0 at the end of the body. Blocks until data
  // arrives, the request's context ends or its time limit passes. Failures are
  // the bare cause (ErrUnexpectedEOF, ErrConnectionReset, Canceled, ...).
  [[nodiscard]] Result<size_t> read(char* buf, size_t n);
  // Appends at most `limit` body bytes to out; stops early at the end of the
  // body. Returns the read failure, if any (what was read stays in out).
  [[nodiscard]] Error readAll(std::string& out, size_t limit);
  // Ends the transfer now; later reads return 0.
  void close();

 private:
  friend class Client;
  std::unique_ptr<Transfer> transfer_;
};

// The shared part of every client: libcurl's share handle (connections, DNS
// cache, TLS sessions), guarded by one lock per kind of data. Thread-safe.
class Transport {
 public:
  Transport();
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The process-wide transport.
  static std::shared_ptr<Transport> Default();

  // Closes the kept-alive connections that no transfer is using.
  void closeIdle();

  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

// Sends requests over a Transport. Cheap to copy; safe to use from several
// threads at once.
class Client {
 public:
  // The default transport and no overall time limit.
  Client();
  // `timeout` bounds connection, sending and reading the whole answer; zero:
  // only the context bounds the request.
  Client(std::shared_ptr<Transport> transport, std::chrono::milliseconds timeout);

  // The same transport with another overall limit.
  [[nodiscard]] Client withTimeout(std::chrono::milliseconds timeout) const { return Client(transport_, timeout); }
  std::chrono::milliseconds timeout() const { return timeout_; }
  const std::shared_ptr<Transport>& transport() const { return transport_; }

  // Sends the request and returns once the answer's header is in. Failures
  // before that are TransportError ("Get \"url\": cause"); an unparsable URL
  // is a plain "parse %q: ..." error. Redirects (at most 10) are followed; the
  // Authorization and Cookie fields go only to the same scheme, host and port.
  [[nodiscard]] Result<Response> Send(const Context& ctx, Request req) const;

 private:
  std::shared_ptr<Transport> transport_;
  std::chrono::milliseconds timeout_{0};
};

// "invalid header field", compared with base::is: a field name that is not an
// HTTP token, or a value holding a control character other than HTAB (a CR or
// LF would end the field and start another one on the wire).
extern const Error ErrInvalidHeader;

// Null when every field of h may be sent as it is; otherwise ErrInvalidHeader
// naming the field, never quoting its value (it may be a credential).
[[nodiscard]] Error CheckHeaders(const Headers& h);

// Scheme, host and port of an absolute URL, as the transport reads them (scheme
// and host in lower case, the port filled in from the scheme).
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};
// Fails with "parse %q: ..." unless url parses as an absolute URL.
[[nodiscard]] Result<Origin> ParseOrigin(const std::string& url);

// Fails with "parse %q: ..." unless url parses as an absolute URL.
[[nodiscard]] Error checkURL(const std::string& url);

// "GET" → "Get": the method as messages write it.
std::string methodName(std::string_view method);

// The standard reason phrase of an HTTP status ("" when unlisted).
std::string StatusText(int status);

// Percent-escapes s as one path segment ("/" and blanks escaped).
std::string PathEscape(std::string_view s);
// Escapes s as a form value (blank → "+").
std::string QueryEscape(std::string_view s);
// key=value pairs form-encoded in the given order, joined by "&".
std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& kv);

}  // namespace base::http
