#include "cli/limits.h"

#include <gtest/gtest.h>

#include "base/io.h"

namespace zv::cli {
namespace {

using zvclient::client::Limits;

Limits limits(std::string tier, std::string label) {
  Limits l;
  l.Organization = "acme";
  l.Tier = std::move(tier);
  l.TierLabel = std::move(label);
  return l;
}

TEST(TierName, LabelTierOrBoth) {
  EXPECT_EQ(tierName(limits("t2", "Trusted")), "Trusted (t2)");
  EXPECT_EQ(tierName(limits("hobby", "hobby")), "hobby");
  EXPECT_EQ(tierName(limits("free", "")), "free");
  EXPECT_EQ(tierName(limits("", "Starter")), "Starter");
  EXPECT_EQ(tierName(limits("", "")), "");
}

TEST(Cores, OneCoreIsSingular) {
  EXPECT_EQ(cores(1000000000), "1.00 core");
  EXPECT_EQ(cores(500000000), "0.50 cores");
  EXPECT_EQ(cores(2000000000), "2.00 cores");
  EXPECT_EQ(cores(0), "0.00 cores");
  EXPECT_EQ(cores(999999999), "1.00 cores");
  EXPECT_EQ(coresCeiling(std::nullopt), std::nullopt);
  EXPECT_EQ(coresCeiling(1000000000), "1.00 core");
}

TEST(CeilingLine, WithAndWithout) {
  EXPECT_EQ(ceilingLine("3", intCeiling(5)), "3 of 5");
  EXPECT_EQ(ceilingLine("3", intCeiling(0)), "3 of 0");
  EXPECT_EQ(ceilingLine("3", intCeiling(std::nullopt)), "3, no ceiling");
  EXPECT_EQ(bytesCeiling(std::nullopt), std::nullopt);
  EXPECT_EQ(yesNo(true), "yes");
  EXPECT_EQ(yesNo(false), "no");
}

TEST(BytesCeiling, HumanBytes) {
  for (auto [n, want] : std::vector<std::pair<int64_t, std::string>>{{0, "0 B"},
                                                                     {1023, "1023 B"},
                                                                     {1024, "1.0 KiB"},
                                                                     {1536, "1.5 KiB"},
                                                                     {1048575, "1024.0 KiB"},
                                                                     {1048576, "1.0 MiB"},
                                                                     {int64_t{3} << 30, "3.0 GiB"},
                                                                     {int64_t{5} << 40, "5.0 TiB"},
                                                                     {INT64_MAX, "8.0 EiB"}})
    EXPECT_EQ(bytesCeiling(n), want) << n;
}

TEST(PrintLimits, EveryLine) {
  Limits l = limits("t2", "Trusted");
  l.TierDescription = "Vetted teams";
  l.Ceilings.Containers = 10;
  l.Ceilings.CPUNanos = 4000000000;
  l.Usage = {4, int64_t{3} << 30, 1500000000};
  l.Capabilities = {true, true, false};
  l.SupportURL = "https://zarvo.example/support";
  base::StringWriter out;
  ASSERT_TRUE(printLimits(out, l).ok());
  EXPECT_EQ(out.str(),
            "acme: Trusted (t2) tier\n"
            "  Vetted teams\n"
            "  containers:  4 of 10\n"
            "  memory:      3.0 GiB, no ceiling\n"
            "  cpu:         1.50 cores of 4.00 cores\n"
            "  own swarm:            yes\n"
            "  registry access:      yes (each person also needs an operator's grant)\n"
            "  unscrutinized images: no\n"
            "  support:     https://zarvo.example/support\n");
}

TEST(PrintLimits, ControlCharactersFromThePlatformAreEscaped) {
  Limits l = limits(
      "t\x1b"
      "2",
      "Tru\rsted");
  l.Organization = "ac\x07me";
  l.TierDescription = "Vetted\x1b[2J teams";
  l.SupportURL = "https://zarvo.example/\x1b[1m";
  base::StringWriter out;
  ASSERT_TRUE(printLimits(out, l).ok());
  EXPECT_EQ(out.str().find('\x1b'), std::string::npos) << out.str();
  EXPECT_EQ(out.str().rfind("ac\\ame: Tru\\rsted (t\\x1b2) tier\n  Vetted\\x1b[2J teams\n", 0), 0u)
      << out.str();
  EXPECT_NE(out.str().find("  support:     https://zarvo.example/\\x1b[1m\n"), std::string::npos)
      << out.str();
}

TEST(PrintLimits, OptionalLinesLeftOut) {
  base::StringWriter out;
  ASSERT_TRUE(printLimits(out, limits("free", "")).ok());
  EXPECT_EQ(out.str(),
            "acme: free tier\n"
            "  containers:  0, no ceiling\n"
            "  memory:      0 B, no ceiling\n"
            "  cpu:         0.00 cores, no ceiling\n"
            "  own swarm:            no\n"
            "  registry access:      no\n"
            "  unscrutinized images: no\n");
}

}  // namespace
}  // namespace zv::cli
