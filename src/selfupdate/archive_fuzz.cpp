// A release archive is outside input until its checksum is checked, and
// extraction must hold up whatever the bytes: the first byte picks the reader,
// the rest is the archive. What comes out is never over the binary limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "selfupdate/archive.h"
#include "selfupdate/download.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view archive(reinterpret_cast<const char*>(data + 1), size - 1);
  base::Result<std::string> out = [&] {
    switch (data[0] % 4) {
      case 0: return zv::selfupdate::fromTarGz(archive, "zv");
      case 1: return zv::selfupdate::fromZip(archive, "zv.exe");
      case 2: return zv::selfupdate::extractBinary(archive, "zv_linux_amd64.tar.gz", "linux");
      default: return zv::selfupdate::extractBinary(archive, "zv_windows_amd64.zip", "windows");
    }
  }();
  if (out.ok() && out->size() > zv::selfupdate::kBinaryLimit) std::abort();
  return 0;
}
