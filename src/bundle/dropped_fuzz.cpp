// Arbitrary bytes as a Compose rendering: the report must either fail cleanly or
// list keys that all have a name.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bundle/dropped.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = zv::bundle::DroppedKeys(text);
  if (!got.ok()) {
    if (got.error().message().rfind("read compose document: ", 0) != 0) __builtin_trap();
    return 0;
  }
  for (const zv::bundle::Dropped& d : *got)
    if (d.String().empty()) __builtin_trap();
  return 0;
}
