#include "archive/byte_buffer.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace zv::archive {
namespace {

TEST(ByteBuffer, AppendsCopiesAndMoves) {
  ByteBuffer b;
  EXPECT_TRUE(b.empty());
  std::string big(3 << 20, 'x');
  b.append("ab");
  b.append(big);
  ByteBuffer c = b;
  ByteBuffer d = std::move(b);
  EXPECT_EQ(c, d);
  EXPECT_EQ(d.size(), big.size() + 2);
  EXPECT_EQ(d.view().substr(0, 3), "abx");
  d.shrinkToFit();
  EXPECT_EQ(d.view(), c.view());
}

}  // namespace
}  // namespace zv::archive
