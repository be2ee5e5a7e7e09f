#include "base/target.h"

#include <sys/utsname.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

// The names a release manifest uses for what uname reports here.
TEST(Target, NamesTheSystemAndProcessorThisRunsOn) {
  EXPECT_EQ(TargetOS(), "linux");
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  const std::map<std::string, std::string> manifestName = {{"x86_64", "amd64"}, {"aarch64", "arm64"}};
  auto it = manifestName.find(u.machine);
  if (it == manifestName.end()) GTEST_SKIP() << "no release is published for " << u.machine;
  EXPECT_EQ(TargetArch(), it->second);
}

}  // namespace
}  // namespace base
