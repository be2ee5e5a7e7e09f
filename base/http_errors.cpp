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

std::string SchannelVerifyReason(std::string_view detail, std::string_view host) {
  struct Reason {
    std::string_view schannel;  // as curl's Schannel backend reports it
    std::string_view openssl;
  };
  // The most specific first: a chain check names the first problem it found.
  static constexpr Reason kReasons[] = {
      {"CERT_TRUST_IS_REVOKED", "certificate revoked"},
      {"CRYPT_E_REVOKED", "certificate revoked"},
      {"CERT_TRUST_IS_PARTIAL_CHAIN", "unable to get local issuer certificate"},
      {"CERT_TRUST_IS_UNTRUSTED_ROOT", "self-signed certificate"},
      {"SEC_E_UNTRUSTED_ROOT", "self-signed certificate"},
      {"CERT_TRUST_IS_NOT_TIME_VALID", "certificate has expired"},
      {"SEC_E_CERT_EXPIRED", "certificate has expired"},
      {"CERT_TRUST_REVOCATION_STATUS_UNKNOWN", "unable to get certificate CRL"},
      {"CRYPT_E_NO_REVOCATION_CHECK", "unable to get certificate CRL"},
  };
  for (const Reason& r : kReasons)
    if (detail.find(r.schannel) != std::string_view::npos) return std::string(r.openssl);
  if (detail.find("SEC_E_WRONG_PRINCIPAL") != std::string_view::npos ||
      detail.find("did not match") != std::string_view::npos)
    return fmt::format("SSL: no alternative certificate subject name matches target host name '{}'", host);
  return {};
}

std::string TransportError::message() const {
  return op + " " + quote(Redacted(url)) + ": " + cause.message();
}

}  // namespace base::http
