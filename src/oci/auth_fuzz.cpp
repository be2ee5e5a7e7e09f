// A registry's authentication challenge and its token service's answer are
// outside input: reading them must never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "oci/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zv::oci::TokenFromAnswer(text);
  auto ch = zv::oci::ParseChallenge(text);
  if (!ch.ok()) return 0;
  if (ch->scheme.empty() || ch->scheme.find(' ') != std::string::npos) std::abort();
  (void)ch->param("realm");
  (void)ch->param("service");
  return 0;
}
