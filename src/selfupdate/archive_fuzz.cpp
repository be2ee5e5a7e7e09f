// A release archive is outside input until its checksum is checked, and
// extraction must hold up whatever the bytes: the first byte picks the reader,
// the rest is the archive. What comes out is never over the binary limit.
// libarchive is not instrumented, so one choice gzips the rest first: the
// fuzzer then mutates tar headers rather than compressed bytes.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "selfupdate/archive.h"
#include "selfupdate/download.h"

namespace {

std::string gzip(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view archive(reinterpret_cast<const char*>(data + 1), size - 1);
  base::Result<std::string> out = [&] {
    switch (data[0] % 5) {
      case 0:
        return zv::selfupdate::fromTarGz(archive, "zv");
      case 1:
        return zv::selfupdate::fromZip(archive, "zv.exe");
      case 2:
        return zv::selfupdate::extractBinary(archive, "zv_linux_amd64.tar.gz", "linux");
      case 3:
        return zv::selfupdate::extractBinary(archive, "zv_windows_amd64.zip", "windows");
      default:
        return zv::selfupdate::fromTarGz(gzip(archive), "zv");
    }
  }();
  if (out.ok() && out->size() > zv::selfupdate::kBinaryLimit) std::abort();
  return 0;
}
