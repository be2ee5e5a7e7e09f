// Arbitrary bytes as a Dockerfile: every reference found is one word that the
// scanner would not have skipped.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/io.h"
#include "bundle/baseimages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::StringReader in(std::string(reinterpret_cast<const char*>(data), size));
  zv::bundle::DockerfileScan got = zv::bundle::dockerfileBases(in);
  for (const std::string& ref : got.refs) {
    if (ref.empty() || ref.find('$') != std::string::npos || ref.find('\n') != std::string::npos ||
        ref.find(' ') != std::string::npos || ref.starts_with("--"))
      __builtin_trap();
  }
  if (got.err && size <= zv::bundle::kMaxDockerfileLine) __builtin_trap();
  return 0;
}
