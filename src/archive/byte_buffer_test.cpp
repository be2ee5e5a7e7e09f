#include "archive/byte_buffer.h"

#include <algorithm>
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

TEST(ByteBuffer, ExtendLeavesRoomToFill) {
  ByteBuffer b;
  b.append("head");
  char* at = b.extend(5 << 20);
  std::fill(at, at + (5 << 20), 'y');
  b.append("!");
  EXPECT_EQ(b.size(), 4u + (5 << 20) + 1);
  EXPECT_EQ(b.view().substr(0, 6), "headyy");
  EXPECT_EQ(b.view().substr(b.size() - 2), "y!");
}

}  // namespace
}  // namespace zv::archive
