// Feeds the upload checker arbitrary parts. Input: blocks separated by
// "\n--\n"; the first is the manifest, the second the compose file, each
// later one "PART-NAME\nbytes". Bytes arrive in chunks of varying size.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/devplatform/upload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  devplatform::UploadChecker check;
  size_t start = 0;
  int index = 0;
  while (start <= in.size()) {
    size_t sep = in.find("\n--\n", start);
    std::string block = in.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
    std::string name, body;
    if (index == 0) {
      name = "manifest";
      body = block;
    } else if (index == 1) {
      name = "compose";
      body = block;
    } else {
      size_t nl = block.find('\n');
      name = devplatform::UnquotePartName(block.substr(0, nl));
      body = nl == std::string::npos ? "" : block.substr(nl + 1);
    }
    check.beginPart(name, name);
    size_t step = 1 + (body.size() % 7);
    for (size_t i = 0; i < body.size(); i += step) check.data(body.data() + i, std::min(step, body.size() - i));
    ++index;
    if (sep == std::string::npos) break;
    start = sep + 4;
  }
  (void)check.finish();
  return 0;
}
