// Arbitrary bytes as a project file: decoding must return a value or an error.
#include <cstdint>
#include <string>

#include "config/project.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = zv::config::decodeProject(std::string(reinterpret_cast<const char*>(data), size));
  if (p.ok()) (void)p->ComposeFiles();
  return 0;
}
