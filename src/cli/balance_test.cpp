#include "cli/balance.h"

#include <gtest/gtest.h>

#include "base/io.h"
#include "zvclient/client/client.h"

namespace zv::cli {
namespace {

using namespace std::chrono_literals;
using zvclient::client::apiError;
using zvclient::client::APIErrorFrom;
using zvclient::client::Credit;

TEST(ClampHours, KeepsWithinAWeek) {
  for (auto [in, want] : std::vector<std::pair<int64_t, int>>{{-5, 1},
                                                              {0, 1},
                                                              {1, 1},
                                                              {24, 24},
                                                              {168, 168},
                                                              {169, 168},
                                                              {500, 168},
                                                              {INT64_MAX, 168},
                                                              {INT64_MIN, 1}})
    EXPECT_EQ(clampHours(in), want) << in;
}

TEST(Money, DollarsWithTheMinusAfterTheSign) {
  for (auto [cents, want] : std::vector<std::pair<int64_t, std::string>>{{0, "$0.00"},
                                                                         {12345, "$123.45"},
                                                                         {5, "$0.05"},
                                                                         {-250, "$-2.50"},
                                                                         {-1, "$-0.01"},
                                                                         {100000000, "$1000000.00"}})
    EXPECT_EQ(money(cents), want) << cents;
}

TEST(HumaniseRunway, Thresholds) {
  for (auto [d, want] :
       std::vector<std::pair<std::chrono::nanoseconds, std::string>>{{0ns, "less than an hour"},
                                                                     {59min + 59s, "less than an hour"},
                                                                     {1h, "about 1 hour"},
                                                                     {1h + 59min, "about 1 hour"},
                                                                     {2h, "about 2 hours"},
                                                                     {47h + 59min, "about 47 hours"},
                                                                     {48h, "about 2 days"},
                                                                     {246h + 54min, "about 10 days"},
                                                                     {24h * 365, "about 365 days"}})
    EXPECT_EQ(humaniseRunway(d), want) << d.count();
}

Credit credit(int64_t balance, std::vector<int64_t> debits, bool allowsNegative = false,
              std::string warning = "") {
  Credit c;
  c.Organization = "acme";
  c.BalanceCents = balance;
  c.AllowsNegativeBalance = allowsNegative;
  c.Warning = std::move(warning);
  for (int64_t d : debits) c.Debits.push_back({"2030-01-01T00:00:00Z", d});
  return c;
}

struct RunwayCase {
  const char* name;
  Credit credit;
  std::string line;
};

class RunwayLine : public ::testing::TestWithParam<RunwayCase> {};

TEST_P(RunwayLine, Text) { EXPECT_EQ(runwayLine(GetParam().credit), GetParam().line); }

INSTANTIATE_TEST_SUITE_P(
    Cases, RunwayLine,
    ::testing::Values(
        RunwayCase{"TenDays", credit(12345, std::vector<int64_t>(24, -50)), "about 10 days"},
        RunwayCase{"OneHour", credit(150, {-100}), "about 1 hour"},
        RunwayCase{"UnderAnHour", credit(50, {-100}), "less than an hour"},
        RunwayCase{"FortySevenHours", credit(4700, {-100}), "about 47 hours"},
        RunwayCase{"TwoDays", credit(4800, {-100}), "about 2 days"},
        RunwayCase{"NothingMetered", credit(500, {}), "no projection: nothing is being metered"},
        RunwayCase{"OnlyCredits", credit(500, {0, 40}), "no projection: nothing is being metered"},
        RunwayCase{"Spent", credit(0, {-10}),
                   "none: the balance is used up, so new work is refused until it is topped up"},
        RunwayCase{"NegativeIdle", credit(-5, {}),
                   "none: the balance is used up, so new work is refused until it is topped up"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BlockCase {
  const char* name;
  Credit credit;
  int hours;
  std::string block;
};

class PrintBalance : public ::testing::TestWithParam<BlockCase> {};

TEST_P(PrintBalance, Block) {
  base::StringWriter out;
  ASSERT_TRUE(printBalance(out, GetParam().credit, GetParam().hours).ok());
  EXPECT_EQ(out.str(), GetParam().block);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrintBalance,
    ::testing::Values(
        BlockCase{"Burning", credit(12345, std::vector<int64_t>(24, -50)), 24,
                  "acme\n  balance: $123.45\n  burn:    $0.50/h (mean of the last 24h)\n  runway:  about 10 "
                  "days\n"},
        BlockCase{
            "MixedDebitsCountInTheDivisor", credit(1000, {-100, 0, 40}), 3,
            "acme\n  balance: $10.00\n  burn:    $0.33/h (mean of the last 3h)\n  runway:  about 29 hours\n"},
        BlockCase{"NoDebits", credit(500, {}), 24,
                  "acme\n  balance: $5.00\n  burn:    nothing metered in the last 24h\n"
                  "  runway:  no projection: nothing is being metered\n"},
        BlockCase{"Negative", credit(-250, {-10}), 1,
                  "acme\n  balance: $-2.50\n  burn:    $0.10/h (mean of the last 1h)\n"
                  "  runway:  none: the balance is used up, so new work is refused until it is topped up\n"},
        BlockCase{
            "MayGoNegativeWithAWarning", credit(-300, {-10}, true, "credit is low"), 24,
            "acme\n  balance: $-3.00\n  burn:    $0.10/h (mean of the last 24h)\n  note:    credit is low\n"},
        BlockCase{"MayGoNegativeWithoutAWarning", credit(1000, {-10}, true), 24,
                  "acme\n  balance: $10.00\n  burn:    $0.10/h (mean of the last 24h)\n"},
        BlockCase{"WarningIgnoredWhenNegativeIsNotAllowed", credit(100, {}, false, "credit is low"), 24,
                  "acme\n  balance: $1.00\n  burn:    nothing metered in the last 24h\n"
                  "  runway:  no projection: nothing is being metered\n"},
        BlockCase{"ControlCharactersInTheWarningAreEscaped", credit(1000, {-10}, true, "low\r\n\x1b[2Jfake"),
                  24,
                  "acme\n  balance: $10.00\n  burn:    $0.10/h (mean of the last 24h)\n"
                  "  note:    low\\r\\n\\x1b[2Jfake\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrintBalanceEscapes, TheOrganizationName) {
  Credit c = credit(100, {});
  c.Organization = "ac\x1b]0;x\ame";
  base::StringWriter out;
  ASSERT_TRUE(printBalance(out, c, 24).ok());
  EXPECT_EQ(out.str().substr(0, out.str().find('\n')), "ac\\x1b]0;x\\ame");
}

TEST(ExplainOrgFailure, Rewrites) {
  const std::string ep = "https://api.example.com/";
  base::Error old = base::wrap("credit", apiError(APIErrorFrom(404, "404 page not found\n")));
  base::Error got = explainOrgFailure(old, "credit", "zv balance", ep);
  EXPECT_EQ(got.message(),
            "https://api.example.com/ has no /cli credit API: `zv balance` needs a newer platform");
  EXPECT_EQ(base::as<zvclient::client::APIError>(got), nullptr) << "a plain error carrying only its text";

  base::Error explained = base::wrap(
      "limits", apiError(APIErrorFrom(403, R"({"error":"  not a member of \"x\"  ","detail":"d"})")));
  got = explainOrgFailure(explained, "limits", "zv limits", ep);
  EXPECT_EQ(got.message(), "not a member of \"x\"");
  EXPECT_EQ(base::as<zvclient::client::APIError>(got), nullptr);

  base::Error detailOnly = apiError(APIErrorFrom(500, R"({"detail":"database down"})"));
  EXPECT_EQ(explainOrgFailure(detailOnly, "credit", "zv balance", ep), detailOnly);
  base::Error detail404 = apiError(APIErrorFrom(404, R"({"detail":"no route"})"));
  EXPECT_EQ(explainOrgFailure(detail404, "limits", "zv limits", ep).message(),
            "https://api.example.com/ has no /cli limits API: `zv limits` needs a newer platform");
  base::Error plain = base::newError("connection refused");
  EXPECT_EQ(explainOrgFailure(plain, "credit", "zv balance", ep), plain);
}

}  // namespace
}  // namespace zv::cli
