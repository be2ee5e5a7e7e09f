#include "selfupdate/channel.h"

#include <gtest/gtest.h>

namespace zv::selfupdate {
namespace {

struct ChannelCase {
  const char* version;
  const char* want;  // "" for the unreleased-build error
};

class ChannelForTest : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(ChannelForTest, FollowsTheVersion) {
  const ChannelCase& c = GetParam();
  auto got = ChannelFor(c.version);
  if (*c.want == '\0') {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), ErrUnreleasedBuild);
  } else {
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChannelForTest,
    ::testing::Values(ChannelCase{"", ""}, ChannelCase{"dev", ""}, ChannelCase{"1.4.2", "stable"},
                      ChannelCase{"1.4.2-snapshot-0a1b2c3", "dev"},
                      ChannelCase{"snapshot-1", "stable"},  // the marker needs both dashes
                      ChannelCase{"1.4.2-rc.1", "stable"},
                      ChannelCase{"Dev", "stable"},  // only exactly "dev" is unreleased
                      ChannelCase{"0.0.0-snapshot-", "dev"}));

TEST(UnreleasedBuildTest, MessageNamesDevAndSuggestsStable) {
  EXPECT_EQ(ErrUnreleasedBuild.message(),
            "this is an unreleased local build (version \"dev\"), so it follows no channel\n"
            "name the one to replace it from:\n"
            "    zv update --channel stable");
}

TEST(ChannelNameTest, TrimmedLowerCasedAndExact) {
  EXPECT_EQ(normalizeChannel(" Stable \t"), "stable");
  EXPECT_EQ(normalizeChannel("\u00a0DEV\u2003"), "dev");  // Unicode white space too
  EXPECT_TRUE(KnownChannel("stable"));
  EXPECT_TRUE(KnownChannel("dev"));
  EXPECT_FALSE(KnownChannel("Stable"));
  EXPECT_FALSE(KnownChannel("beta"));
  EXPECT_FALSE(KnownChannel(""));
}

}  // namespace
}  // namespace zv::selfupdate
