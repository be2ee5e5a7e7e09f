#include "tests/support/gunzip.h"

#include <zlib.h>

#include <gtest/gtest.h>

namespace zvtest {
namespace {

std::string gzipOf(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(Gunzip, MembersTruncationAndTrailingBytes) {
  std::string a = gzipOf("hello "), b = gzipOf(std::string(200000, 'x'));
  EXPECT_EQ(Gunzip(a), "hello ");
  EXPECT_EQ(Gunzip(a + b), "hello " + std::string(200000, 'x'));
  EXPECT_EQ(Gunzip(a.substr(0, a.size() - 1)), std::nullopt);
  EXPECT_EQ(Gunzip(a + "junk"), std::nullopt);
  EXPECT_EQ(Gunzip(""), std::nullopt);
  EXPECT_EQ(GunzipOneMember(a), "hello ");
  EXPECT_EQ(GunzipOneMember(a + b), std::nullopt);
}

}  // namespace
}  // namespace zvtest
