// The platform's answer to an upload is outside input: decoding it must never
// crash, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "upload/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto d = zv::upload::decodeDeployment(std::string_view(reinterpret_cast<const char*>(data), size));
  if (d.ok()) (void)d->ID.size();
  return 0;
}
