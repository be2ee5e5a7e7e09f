#include "selfupdate/version.h"

#include <gtest/gtest.h>

namespace zv::selfupdate {
namespace {

struct OrderCase {
  const char* a;
  const char* b;
  int want;  // compareVersions(a, b)
};

class VersionOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(VersionOrderTest, ComparesBothWays) {
  const OrderCase& c = GetParam();
  EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  EXPECT_EQ(compareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
}

INSTANTIATE_TEST_SUITE_P(
    Table, VersionOrderTest,
    ::testing::Values(
        OrderCase{"1.10.0", "1.9.0", 1},  // numbers, not text
        OrderCase{"1.2", "1.2.0", 0},     // trailing zeros
        OrderCase{"1.2.0.0", "1.2", 0},
        OrderCase{"1.0.0-alpha", "1.0.0-alpha.1", -1},  // the longer list is newer
        OrderCase{"1.0.0-alpha.1", "1.0.0-beta", -1}, OrderCase{"1.0.0-alpha", "1.0.0-beta", -1},
        OrderCase{"1.0.0-2", "1.0.0-10", -1},  // numeric identifiers by value
        OrderCase{"1.0.0-2", "1.0.0-rc", -1},  // a number below a word
        OrderCase{"1.0.0-10", "1.0.0-rc", -1}, OrderCase{"v1.2.3", "1.2.3", 0},  // one leading v
        OrderCase{"1.2.3+abc", "1.2.3", 0},                                      // build metadata ignored
        OrderCase{"1.2.3-rc.1+build.5", "1.2.3-rc.1", 0},
        OrderCase{" 1.2.3\n", "1.2.3", 0},                // surrounding white space
        OrderCase{"1.4.2", "1.4.2-snapshot-0a1b2c3", 1},  // a release beats its pre-release
        OrderCase{"1.4.1", "1.4.3-snapshot-abc1234", -1},
        OrderCase{"1.4.2-snapshot-0a1b2c3", "1.4.2-snapshot-0a1b2c3", 0},
        OrderCase{"1.4.2-snapshot-aaa", "1.4.2-snapshot-bbb", -1},  // words byte by byte
        OrderCase{"1.x.0", "1.0.0", 0},                             // a piece that is no number is 0
        OrderCase{"1.-1", "1.0", -1},                               // a dash starts the pre-release
        OrderCase{"1.+2", "1.0", 0},                                // a plus starts build metadata
        OrderCase{"2", "1.99.99", 1}, OrderCase{"", "0.0.0", 0},
        OrderCase{"1.0.0-rc.01", "1.0.0-rc.1", 0},  // both read as 1
        OrderCase{"1.0.0-B", "1.0.0-a", -1},        // upper case sorts first
        OrderCase{"1.0.0-rc.1", "1.0.0-rc.1.0", -1},
        OrderCase{"1.0.0-99999999999999999999", "1.0.0-3", 1}));  // too long for a number: a word

TEST(SplitVersionTest, Parts) {
  auto [core, pre] = splitVersion(" v1.4.2-snapshot-0a1b2c3.7+meta-x ");
  EXPECT_EQ(core, (std::vector<int64_t>{1, 4, 2}));
  EXPECT_EQ(pre, (std::vector<std::string>{"snapshot-0a1b2c3", "7"}));

  auto [core2, pre2] = splitVersion("vv1.2");
  EXPECT_EQ(core2, (std::vector<int64_t>{0, 2}));  // only one "v" is removed
  EXPECT_TRUE(pre2.empty());

  auto [core3, pre3] = splitVersion("1.2-");
  EXPECT_EQ(core3, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(pre3, (std::vector<std::string>{""}));
}

TEST(CompareIdentifierTest, Kinds) {
  EXPECT_EQ(compareIdentifier("9", "10"), -1);
  EXPECT_EQ(compareIdentifier("10", "9"), 1);
  EXPECT_EQ(compareIdentifier("7", "7"), 0);
  EXPECT_EQ(compareIdentifier("7", "alpha"), -1);
  EXPECT_EQ(compareIdentifier("alpha", "7"), 1);
  EXPECT_EQ(compareIdentifier("alpha", "alpha"), 0);
  EXPECT_EQ(compareIdentifier("alpha", "alphb"), -1);
  EXPECT_EQ(compareIdentifier("\xff", "a"), 1);  // bytes compare unsigned
  EXPECT_EQ(compareIdentifier("+-1", "0"), 1);   // not a number: a word
  EXPECT_EQ(compareIdentifier("+5", "-5"), 1);   // an optional sign is read
  EXPECT_EQ(compareIdentifier("-5", "4"), -1);
}

TEST(ComparePrereleaseTest, ReleaseIsNewest) {
  EXPECT_EQ(comparePrerelease({}, {}), 0);
  EXPECT_EQ(comparePrerelease({}, {"rc"}), 1);
  EXPECT_EQ(comparePrerelease({"rc"}, {}), -1);
  EXPECT_EQ(comparePrerelease({"rc", "1"}, {"rc"}), 1);
}

TEST(CompareCoreTest, MissingPositionsAreZero) {
  EXPECT_EQ(compareCore({1, 2}, {1, 2, 0, 0}), 0);
  EXPECT_EQ(compareCore({1, 2}, {1, 2, 1}), -1);
  EXPECT_EQ(compareCore({}, {0}), 0);
  EXPECT_EQ(compareCore({3}, {2, 9}), 1);
}

}  // namespace
}  // namespace zv::selfupdate
