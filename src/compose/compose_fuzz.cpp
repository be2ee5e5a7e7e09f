// Arbitrary bytes as a Compose file: loading and rendering must fail cleanly
// or succeed, never crash, hang or grow without bound.
#include <cstddef>
#include <cstdint>
#include <string>

#include "compose/compose.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zv::compose;
  LoadOptions o;
  o.files.push_back({"/nonexistent-zv-fuzz/compose.yaml", std::string(reinterpret_cast<const char*>(data), size)});
  o.workingDir = "/nonexistent-zv-fuzz";
  o.environment = {{"HOME", "/home/fuzz"}, {"A", "1"}, {"EMPTY", ""}};
  o.profiles = {"*"};
  auto p = Load(base::Context::Background(), o);
  if (p.ok()) {
    auto r = Render(*p);
    (void)r;
    auto d = DropUnusedResources(*p);
    (void)d;
  }
  return 0;
}
