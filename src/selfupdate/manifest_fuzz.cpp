// A channel manifest comes from the update server: decoding it must never
// crash or throw, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "selfupdate/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zv::selfupdate::Manifest m;
  (void)zv::selfupdate::decodeManifest(std::string_view(reinterpret_cast<const char*>(data), size), m);
  (void)zv::selfupdate::For(m, "linux", "amd64");
  return 0;
}
