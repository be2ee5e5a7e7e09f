#include "base/host.h"

#include <sys/utsname.h>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(HostName, IsTheSystemsNodeName) {
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  auto name = HostName();
  ASSERT_TRUE(name.ok()) << name.error().message();
  EXPECT_FALSE(name->empty());
  EXPECT_EQ(*name, u.nodename);
}

}  // namespace
}  // namespace base
