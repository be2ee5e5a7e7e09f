#include "oci/digest.h"

#include "base/text.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace zv::oci {

bool ValidDigest(std::string_view digest) {
  constexpr std::string_view kPrefix = "sha256:";
  if (digest.size() != kPrefix.size() + 64 || !digest.starts_with(kPrefix)) return false;
  for (char c : digest.substr(kPrefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string_view DigestHex(std::string_view digest) { return digest.substr(digest.find(':') + 1); }

struct Sha256::Impl {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (!impl_->md || EVP_DigestInit_ex(impl_->md, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) { EVP_DigestUpdate(impl_->md, data.data(), data.size()); }

std::string Sha256::hex() {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->md, sum, &n);
  return base::HexLower(std::string_view(reinterpret_cast<const char*>(sum), n));
}

std::string DigestOf(std::string_view data) {
  Sha256 h;
  h.update(data);
  return "sha256:" + h.hex();
}

}  // namespace zv::oci
