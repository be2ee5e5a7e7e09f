#include "base/random.h"

#include <array>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(RandomBytes, FillsTheBufferAnewEachTime) {
  std::array<unsigned char, 32> a{}, b{};
  ASSERT_EQ(RandomBytes(a.data(), a.size()), 0);
  ASSERT_EQ(RandomBytes(b.data(), b.size()), 0);
  // 256 random bits: equal, or all zero, only when the bytes were not filled.
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<unsigned char, 32>{}));
  EXPECT_EQ(RandomBytes(nullptr, 0), 0);
}

}  // namespace
}  // namespace base
