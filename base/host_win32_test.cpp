#include "base/host.h"

#include <winsock2.h>

#include <gtest/gtest.h>

namespace base {
namespace {

// Winsock's gethostname reads the same name another way.
TEST(HostName, IsWinsocksHostName) {
  WSADATA wsa;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  char buf[256] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  ::WSACleanup();
  auto name = HostName();
  ASSERT_TRUE(name.ok()) << name.error().message();
  EXPECT_FALSE(name->empty());
  EXPECT_EQ(*name, buf);
}

}  // namespace
}  // namespace base
