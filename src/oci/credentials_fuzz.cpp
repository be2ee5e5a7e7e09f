// The Docker client configuration and a credential helper's answer are read
// from outside: decoding them must never crash or throw, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "oci/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const char* registry : {"docker.io", "localhost:5000", "ghcr.io"}) {
    auto entry = zv::oci::DecodeConfig(text, "config.json", registry);
    if (entry.ok() && !entry->helper.empty() && !entry->credentials.empty()) std::abort();
  }
  (void)zv::oci::DecodeHelperAnswer(text, "docker-credential-fuzz");
  auto decoded = zv::oci::Base64Decode(text);
  if (decoded.ok() && decoded->size() > text.size()) std::abort();
  auto round = zv::oci::Base64Decode(zv::oci::Base64Encode(text));
  if (!round.ok() || *round != text) std::abort();
  return 0;
}
