// Schannel's refusals read as OpenSSL's, so a certificate failure says the
// same on every system.
#include "base/http_errors.h"

#include <gtest/gtest.h>

namespace base::http {
namespace {

TEST(SchannelVerifyReason, Table) {
  struct Case {
    const char* detail;
    const char* want;
  };
  const Case cases[] = {
      {"schannel: SEC_E_UNTRUSTED_ROOT (0x80090325) - The certificate chain was issued by an authority that "
       "is "
       "not trusted.",
       "self-signed certificate"},
      {"schannel: CertGetCertificateChain trust error CERT_TRUST_IS_UNTRUSTED_ROOT",
       "self-signed certificate"},
      {"schannel: CertGetCertificateChain trust error CERT_TRUST_IS_PARTIAL_CHAIN",
       "unable to get local issuer certificate"},
      {"schannel: CertGetCertificateChain trust error CERT_TRUST_IS_NOT_TIME_VALID",
       "certificate has expired"},
      {"schannel: next InitializeSecurityContext failed: SEC_E_CERT_EXPIRED (0x80090328)",
       "certificate has expired"},
      {"schannel: CertGetCertificateChain trust error CERT_TRUST_IS_REVOKED", "certificate revoked"},
      {"schannel: CertGetCertificateChain trust error CERT_TRUST_REVOCATION_STATUS_UNKNOWN",
       "unable to get certificate CRL"},
      {"schannel: SNI or certificate check failed: SEC_E_WRONG_PRINCIPAL (0x80090322)",
       "SSL: no alternative certificate subject name matches target host name 'h.example'"},
      {"schannel: failed to receive handshake, SSL/TLS connection failed", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SchannelVerifyReason(c.detail, "h.example"), c.want) << c.detail;
}

}  // namespace
}  // namespace base::http
