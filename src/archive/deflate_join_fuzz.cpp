// Arbitrary bytes as a raw deflate stream: the walk fails cleanly or names an end
// inside the input, and wherever zlib inflates a whole stream the walk finds the
// same end.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "archive/deflate_join.h"

namespace {

// zlib's end of the final block in bits (inflate stops after each end-of-block
// code with Z_BLOCK), or -1 when it does not get there.
int64_t zlibEnd(const uint8_t* data, size_t size) {
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return -1;
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(size);
  std::vector<unsigned char> out(1 << 16);
  int64_t end = -1;
  for (size_t produced = 0; produced < (64u << 20);) {
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&zs, Z_BLOCK);
    produced += out.size() - zs.avail_out;
    if ((zs.data_type & 0xc0) == 0xc0) {
      end = int64_t(zs.total_in) * 8 - (zs.data_type & 7);
      break;
    }
    if (rc != Z_OK || (zs.avail_in == 0 && zs.avail_out != 0)) break;
  }
  inflateEnd(&zs);
  return end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto got = zv::archive::FindDeflateEnd(std::string_view(reinterpret_cast<const char*>(data), size));
  if (got.ok()) {
    if (got->endBit > uint64_t(size) * 8 || got->finalBlockBit >= got->endBit) __builtin_trap();
  } else if (got.error().message().rfind("deflate: ", 0) != 0) {
    __builtin_trap();
  }
  const int64_t want = zlibEnd(data, size);
  if (want >= 0 && (!got.ok() || int64_t(got->endBit) != want)) __builtin_trap();
  return 0;
}
