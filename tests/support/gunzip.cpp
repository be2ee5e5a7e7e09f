#include "tests/support/gunzip.h"

#include <zlib.h>

#include <cstdint>

namespace zvtest {

namespace {

std::optional<std::string> gunzip(std::string_view gz, size_t maxMembers) {
  std::string out;
  size_t used = 0;
  for (size_t members = 0; used < gz.size(); ++members) {
    if (members == maxMembers) return std::nullopt;
    z_stream zs{};
    if (inflateInit2(&zs, 16 + 15) != Z_OK) return std::nullopt;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data() + used));
    zs.avail_in = static_cast<uInt>(gz.size() - used);
    char buf[1 << 16];
    int rc;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = inflate(&zs, Z_NO_FLUSH);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (rc == Z_OK);
    used += zs.total_in;
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
  }
  if (gz.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> Gunzip(std::string_view gz) { return gunzip(gz, SIZE_MAX); }

std::optional<std::string> GunzipOneMember(std::string_view gz) { return gunzip(gz, 1); }

}  // namespace zvtest
