#include "zvclient/client/records.h"

#include <gtest/gtest.h>

namespace zvclient::client {
namespace {

TEST(RecordsTest, DeploymentStatus) {
  for (const char* s : {"failed", "running", "cancelled", "rolled_back"})
    EXPECT_TRUE(DeploymentStatus(s).Terminal()) << s;
  for (const char* s : {"pending", "building", "built", "deploying", "paused", ""})
    EXPECT_FALSE(DeploymentStatus(s).Terminal()) << s;
  EXPECT_TRUE(DeploymentStatus("running").Succeeded());
  EXPECT_FALSE(DeploymentStatus("built").Succeeded());
}

TEST(RecordsTest, CreditWithoutDebitsOrBalance) {
  Credit c;
  EXPECT_EQ(c.BurnCentsPerHour(), 0);
  EXPECT_FALSE(c.Runway());
  c.Debits = {{"h", 10}};
  c.BalanceCents = 100;
  EXPECT_EQ(c.BurnCentsPerHour(), 0);
  EXPECT_FALSE(c.Runway());
  c.Debits = {{"h", -7}};
  c.BalanceCents = 0;
  EXPECT_FALSE(c.Runway());
  c.BalanceCents = 1;
  // 1/7 hour, truncated to whole nanoseconds.
  EXPECT_EQ(c.Runway()->count(), static_cast<int64_t>(1.0 / 7.0 * 3600e9));
}

TEST(RecordsTest, IdentityName) {
  Identity i;
  i.Username = "ann";
  EXPECT_EQ(i.Name(), "ann");
  i.DisplayName = "Ann A.";
  EXPECT_EQ(i.Name(), "Ann A.");
}

}  // namespace
}  // namespace zvclient::client
