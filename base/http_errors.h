// Transport failures: a request that failed before an answer arrived, and the
// causes the error explanation tells apart. Shared by the HTTP transport (which
// builds them) and the command shell (which turns them into advice).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::http {

// url with the password of its user information replaced by "xxxxx", so a
// failure can name the URL without showing the password.
std::string Redacted(const std::string& url);

// Message "%s %q: %s": operation as the HTTP client writes it ("Get", "Post"),
// the quoted URL (its password redacted), the cause's message. Unwraps to cause.
struct TransportError final : ErrorNode {
  TransportError(std::string op, std::string url, Error cause)
      : op(std::move(op)), url(std::move(url)), cause(std::move(cause)) {}
  std::string message() const override;
  std::vector<Error> unwrap() const override { return {cause}; }
  std::string op, url;
  Error cause;
  // Request body bytes the transport had written to the connection when it
  // failed: a body not sent whole cannot have been acted upon.
  int64_t bodySent = 0;
};

// System-level causes, compared by identity.
extern const Error ErrConnectionRefused;   // "connection refused"
extern const Error ErrNoRouteToHost;       // "no route to host"
extern const Error ErrNetworkUnreachable;  // "network is unreachable"
extern const Error ErrConnectionReset;     // "connection reset by peer"
extern const Error ErrBrokenPipe;          // "broken pipe"
extern const Error ErrEOF;                 // "EOF"
extern const Error ErrUnexpectedEOF;       // "unexpected EOF"
// "the answer has a header line longer than 100 KiB": the longest line
// libcurl takes (kMaxHeaderLine), refused with this in place of its "Out of memory".
extern const Error ErrHeaderTooLong;
inline constexpr size_t kMaxHeaderLine = 100 * 1024;

// Name resolution failed. Message "lookup %s: %s".
struct DNSError final : ErrorNode {
  DNSError(std::string name, std::string detail) : name(std::move(name)), detail(std::move(detail)) {}
  std::string message() const override { return "lookup " + name + ": " + detail; }
  std::string name, detail;
};

// The peer's certificate failed verification; cause carries the verifier's reason.
// Message "tls: failed to verify certificate: %s".
struct CertificateError final : ErrorNode {
  explicit CertificateError(Error cause) : cause(std::move(cause)) {}
  std::string message() const override { return "tls: failed to verify certificate: " + cause.message(); }
  std::vector<Error> unwrap() const override { return {cause}; }
  Error cause;
};

// What OpenSSL's verifier would have said (X509_verify_cert_error_string) for
// a refusal that Schannel words in its own terms (curl's error text), so that
// Windows reports the same reasons; "" for a text that names none.
std::string SchannelVerifyReason(std::string_view detail, std::string_view host);

// A network operation that timed out. Message as given (e.g. "i/o timeout").
struct TimeoutError final : ErrorNode {
  explicit TimeoutError(std::string msg) : msg(std::move(msg)) {}
  std::string message() const override { return msg; }
  std::string msg;
};

}  // namespace base::http
