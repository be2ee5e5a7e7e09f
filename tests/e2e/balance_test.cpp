// `zv balance` and `zv limits` against the dev platform: the seeded account and
// organizations set up through a state file, piped and on a pseudo-terminal.
#include <signal.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/e2e/platform_child.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

using zve2e::expectSeededTokenAndJSON;
using zve2e::kToken;
using zve2e::Platform;
using zve2e::runZv;
using zve2e::zvOptions;
using Lines = std::vector<std::string>;

const Lines kSeededCreditRequests = {"GET /cli/organizations", "GET /cli/organizations/ada/credit?hours=24",
                                     "GET /cli/organizations/acme/credit?hours=24"};
const Lines kSeededLimitsRequests = {"GET /cli/organizations", "GET /cli/organizations/ada/limits",
                                     "GET /cli/organizations/acme/limits"};

// One organization of a state file: credit as given, limits as a JSON object.
std::string org(const std::string& slug, long long balance, const std::vector<long long>& debits,
                bool allowsNegative = false, const std::string& limits = "{}") {
  std::string list;
  for (size_t i = 0; i < debits.size(); ++i)
    list += fmt::format("{}{{\"hour\":\"2030-01-01T{:02}:00:00Z\",\"amountCents\":{}}}", i ? "," : "", i % 24,
                        debits[i]);
  return fmt::format(R"({{"slug":"{}","name":"{}","role":"owner","balanceCents":{},)"
                     R"("allowsNegativeBalance":{},"debits":[{}],"limits":{}}})",
                     slug, slug, balance, allowsNegative ? "true" : "false", list, limits);
}

std::string stateJSON(const std::vector<std::string>& orgs) {
  std::string list;
  for (size_t i = 0; i < orgs.size(); ++i) list += (i ? "," : "") + orgs[i];
  return R"({"identity":{"username":"ada"},"organizations":[)" + list +
         R"(],"applications":[],"services":[],"engines":[],"tokens":[]})";
}

const std::string kSeededBalance =
    "ada\n"
    "  balance: $12.50\n"
    "  burn:    $0.10/h (mean of the last 24h)\n"
    "  runway:  about 5 days\n"
    "\n"
    "acme\n"
    "  balance: $0.00\n"
    "  burn:    nothing metered in the last 24h\n"
    "  runway:  none: the balance is used up, so new work is refused until it is topped up\n";

const std::string kSeededLimits =
    "ada: Hobby (hobby) tier\n"
    "  One person's projects on shared machines\n"
    "  containers:  4 of 10\n"
    "  memory:      3.0 GiB of 8.0 GiB\n"
    "  cpu:         1.50 cores of 4.00 cores\n"
    "  own swarm:            no\n"
    "  registry access:      yes (each person also needs an operator's grant)\n"
    "  unscrutinized images: no\n"
    "  support:     https://zarvo.example/support\n"
    "\n"
    "acme: Team (team) tier\n"
    "  Dedicated capacity for a team\n"
    "  containers:  12, no ceiling\n"
    "  memory:      20.0 GiB of 64.0 GiB\n"
    "  cpu:         9.00 cores, no ceiling\n"
    "  own swarm:            yes\n"
    "  registry access:      yes (each person also needs an operator's grant)\n"
    "  unscrutinized images: yes\n"
    "  support:     https://zarvo.example/support\n";

TEST(BalanceSeeded, EveryOrganizationOneBlockApart) {
  Platform p;
  ASSERT_FALSE(p.url().empty());
  Lines want;
  for (const char* name : {"balance", "credit"}) {
    auto r = runZv(p, {name});
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kSeededBalance) << name;
    want.insert(want.end(), kSeededCreditRequests.begin(), kSeededCreditRequests.end());
  }
  EXPECT_EQ(p.requestLines(), want);
  expectSeededTokenAndJSON(p);
}

TEST(BalanceSeeded, OnATerminalTheSameTextAndNoEscapes) {
  Platform p;
  for (auto [args, want] : {std::pair<std::vector<std::string>, std::string>{{"balance"}, kSeededBalance},
                            {{"limits"}, kSeededLimits}}) {
    zvtest::TempDir home;
    auto pty = zvtest::PtyChild::Start(ZV_BINARY, zvOptions(p, home, args), 24, 100);
    auto r = pty->wait();
    EXPECT_EQ(r.status, 0);
    std::string lf;
    for (size_t i = 0; i < r.out.size(); ++i)
      if (!(r.out[i] == '\r' && i + 1 < r.out.size() && r.out[i + 1] == '\n')) lf += r.out[i];
    EXPECT_EQ(lf, want);
  }
  Lines want = kSeededCreditRequests;
  want.insert(want.end(), kSeededLimitsRequests.begin(), kSeededLimitsRequests.end());
  EXPECT_EQ(p.requestLines(), want);
}

struct HoursCase {
  const char* name;
  std::vector<std::string> args;
  std::string block;
  int asked;  // the hours sent to the platform
};

class BalanceHours : public ::testing::TestWithParam<HoursCase> {};

// The dev platform refuses hours of 0 or less, so a block for them shows the
// clamped value was asked for; the recorded request shows it too.
TEST_P(BalanceHours, AreClampedThenAskedForAndPrinted) {
  Platform p;
  std::vector<std::string> args = {"balance", "--org", "ada"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  auto r = runZv(p, args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, GetParam().block);
  EXPECT_EQ(p.requestLines(), Lines{fmt::format("GET /cli/organizations/ada/credit?hours={}", GetParam().asked)});
  expectSeededTokenAndJSON(p);
}

INSTANTIATE_TEST_SUITE_P(
    Seeded, BalanceHours,
    ::testing::Values(HoursCase{"Zero",
                                {"--hours", "0"},
                                "ada\n  balance: $12.50\n  burn:    nothing metered in the last 1h\n"
                                "  runway:  no projection: nothing is being metered\n",
                                1},
                      HoursCase{"Negative",
                                {"--hours=-5"},
                                "ada\n  balance: $12.50\n  burn:    nothing metered in the last 1h\n"
                                "  runway:  no projection: nothing is being metered\n",
                                1},
                      HoursCase{"Two",
                                {"--hours", "2"},
                                "ada\n  balance: $12.50\n  burn:    $0.06/h (mean of the last 2h)\n"
                                "  runway:  about 8 days\n",
                                2},
                      HoursCase{"AboveAWeek",
                                {"--hours", "500"},
                                "ada\n  balance: $12.50\n  burn:    $0.10/h (mean of the last 168h)\n"
                                "  runway:  about 5 days\n",
                                168}),
    [](const auto& info) { return std::string(info.param.name); });

struct BlockCase {
  const char* name;
  std::string block;
};

// Every credit case as one organization of one account.
std::string creditState() {
  std::vector<long long> fifty(24, -50);
  return stateJSON({
      org("steady", 12345, fifty),
      org("mixed", 1010, {-100, 0, 40}),
      org("r150", 150, {-100}),
      org("r50", 50, {-100}),
      org("r4700", 4700, {-100}),
      org("r4800", 4800, {-100}),
      org("idle", 500, {}),
      org("spent", 0, {}),
      org("negative", -250, {-10}),
      org("overdraft", -300, {-10}, true),
      org("trusted", 1000, {-10}, true),
  });
}

class BalanceBlock : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BalanceBlock, PrintsMoneyBurnAndRunway) {
  Platform p(creditState());
  ASSERT_FALSE(p.url().empty());
  auto r = runZv(p, {"balance", "--org", GetParam().name});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, GetParam().block);
  EXPECT_EQ(p.requestLines(), Lines{fmt::format("GET /cli/organizations/{}/credit?hours=24", GetParam().name)});
}

INSTANTIATE_TEST_SUITE_P(
    Credit, BalanceBlock,
    ::testing::Values(
        BlockCase{"steady",
                  "steady\n  balance: $123.45\n  burn:    $0.50/h (mean of the last 24h)\n"
                  "  runway:  about 10 days\n"},
        BlockCase{"mixed",
                  "mixed\n  balance: $10.10\n  burn:    $0.33/h (mean of the last 24h)\n"
                  "  runway:  about 30 hours\n"},
        BlockCase{"r150",
                  "r150\n  balance: $1.50\n  burn:    $1.00/h (mean of the last 24h)\n"
                  "  runway:  about 1 hour\n"},
        BlockCase{"r50",
                  "r50\n  balance: $0.50\n  burn:    $1.00/h (mean of the last 24h)\n"
                  "  runway:  less than an hour\n"},
        BlockCase{"r4700",
                  "r4700\n  balance: $47.00\n  burn:    $1.00/h (mean of the last 24h)\n"
                  "  runway:  about 47 hours\n"},
        BlockCase{"r4800",
                  "r4800\n  balance: $48.00\n  burn:    $1.00/h (mean of the last 24h)\n"
                  "  runway:  about 2 days\n"},
        BlockCase{"idle",
                  "idle\n  balance: $5.00\n  burn:    nothing metered in the last 24h\n"
                  "  runway:  no projection: nothing is being metered\n"},
        BlockCase{"spent",
                  "spent\n  balance: $0.00\n  burn:    nothing metered in the last 24h\n"
                  "  runway:  none: the balance is used up, so new work is refused until it is topped up\n"},
        BlockCase{"negative",
                  "negative\n  balance: $-2.50\n  burn:    $0.10/h (mean of the last 24h)\n"
                  "  runway:  none: the balance is used up, so new work is refused until it is topped up\n"},
        BlockCase{"overdraft",
                  "overdraft\n  balance: $-3.00\n  burn:    $0.10/h (mean of the last 24h)\n"
                  "  note:    credit is low\n"},
        BlockCase{"trusted", "trusted\n  balance: $10.00\n  burn:    $0.10/h (mean of the last 24h)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BalanceAccount, TwoOrganizationsInThePlatformsOrder) {
  Platform p(stateJSON({org("zeta", 100, {}), org("alpha", 4800, {-100})}));
  auto r = runZv(p, {"balance"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "zeta\n  balance: $1.00\n  burn:    nothing metered in the last 24h\n"
            "  runway:  no projection: nothing is being metered\n"
            "\n"
            "alpha\n  balance: $48.00\n  burn:    $1.00/h (mean of the last 24h)\n  runway:  about 2 days\n");
  EXPECT_EQ(p.requestLines(), (Lines{"GET /cli/organizations", "GET /cli/organizations/zeta/credit?hours=24",
                                     "GET /cli/organizations/alpha/credit?hours=24"}));
}

TEST(BalanceAccount, OrgFromTheProjectFile) {
  Platform p;
  zvtest::TempDir home;
  home.write(".zv.yml", "org: acme\n");
  auto r = zvtest::RunProgram(ZV_BINARY, zvOptions(p, home, {"balance"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kSeededBalance.substr(kSeededBalance.find("acme\n")));
  EXPECT_EQ(p.requestLines(), Lines{"GET /cli/organizations/acme/credit?hours=24"});
}

TEST(BalanceAccount, NoOrganizations) {
  Platform p(stateJSON({}));
  for (const char* name : {"balance", "limits"}) {
    auto r = runZv(p, {name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "No organizations on " + p.url() + "\n");
  }
  EXPECT_EQ(p.requestLines(), (Lines{"GET /cli/organizations", "GET /cli/organizations"}));
}

TEST(LimitsSeeded, EveryOrganizationOneBlockApart) {
  Platform p;
  auto r = runZv(p, {"limits"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kSeededLimits);
  EXPECT_EQ(p.requestLines(), kSeededLimitsRequests);
  expectSeededTokenAndJSON(p);
}

class LimitsBlock : public ::testing::TestWithParam<BlockCase> {};

std::string limitsState() {
  return stateJSON({
      org("trusted", 0, {}, false,
          R"({"tier":"t2","tierLabel":"Trusted","ceilContainers":5,"ceilCpuNanos":1000000000,)"
          R"("useContainers":3,"useMemoryBytes":536870912,"useCpuNanos":500000000,"unscrutinizedImages":true})"),
      org("same", 0, {}, false,
          R"({"tier":"hobby","tierLabel":"hobby","tierDescription":"Shared machines",)"
          R"("ceilMemoryBytes":1048575,"useMemoryBytes":1023,"useCpuNanos":1000000000,"ownSwarm":true,)"
          R"("supportUrl":"https://zarvo.example/help"})"),
      org("bare", 0, {}, false, R"({"tier":"free"})"),
      org("labelled", 0, {}, false, R"({"tierLabel":"Starter","ceilContainers":0})"),
  });
}

TEST_P(LimitsBlock, PrintsTierCeilingsAndCapabilities) {
  Platform p(limitsState());
  ASSERT_FALSE(p.url().empty());
  auto r = runZv(p, {"limits", "--org", GetParam().name});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, GetParam().block);
  EXPECT_EQ(p.requestLines(), Lines{fmt::format("GET /cli/organizations/{}/limits", GetParam().name)});
}

INSTANTIATE_TEST_SUITE_P(Limits, LimitsBlock,
                         ::testing::Values(BlockCase{"trusted",
                                                     "trusted: Trusted (t2) tier\n"
                                                     "  containers:  3 of 5\n"
                                                     "  memory:      512.0 MiB, no ceiling\n"
                                                     "  cpu:         0.50 cores of 1.00 core\n"
                                                     "  own swarm:            no\n"
                                                     "  registry access:      no\n"
                                                     "  unscrutinized images: yes\n"},
                                           BlockCase{"same",
                                                     "same: hobby tier\n"
                                                     "  Shared machines\n"
                                                     "  containers:  0, no ceiling\n"
                                                     "  memory:      1023 B of 1024.0 KiB\n"
                                                     "  cpu:         1.00 core, no ceiling\n"
                                                     "  own swarm:            yes\n"
                                                     "  registry access:      no\n"
                                                     "  unscrutinized images: no\n"
                                                     "  support:     https://zarvo.example/help\n"},
                                           BlockCase{"bare",
                                                     "bare: free tier\n"
                                                     "  containers:  0, no ceiling\n"
                                                     "  memory:      0 B, no ceiling\n"
                                                     "  cpu:         0.00 cores, no ceiling\n"
                                                     "  own swarm:            no\n"
                                                     "  registry access:      no\n"
                                                     "  unscrutinized images: no\n"},
                                           BlockCase{"labelled",
                                                     "labelled: Starter tier\n"
                                                     "  containers:  0 of 0\n"
                                                     "  memory:      0 B, no ceiling\n"
                                                     "  cpu:         0.00 cores, no ceiling\n"
                                                     "  own swarm:            no\n"
                                                     "  registry access:      no\n"
                                                     "  unscrutinized images: no\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct OldCase {
  const char* name;
  const char* command;
  const char* route;
  const char* resource;
};

class OrgReportOldPlatform : public ::testing::TestWithParam<OldCase> {};

TEST_P(OrgReportOldPlatform, SaysTheCommandNeedsANewerPlatform) {
  const OldCase& c = GetParam();
  Platform p("", {std::string("old,route=") + c.route});
  auto r = runZv(p, {c.command});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, fmt::format("zv: {} has no /cli {} API: `zv {}` needs a newer platform\n", p.url(),
                               c.resource, c.command));
}

INSTANTIATE_TEST_SUITE_P(
    Routes, OrgReportOldPlatform,
    ::testing::Values(OldCase{"BalanceCredit", "balance", "/cli/organizations/*/credit", "credit"},
                      OldCase{"BalanceOrganizations", "balance", "/cli/organizations", "credit"},
                      OldCase{"LimitsLimits", "limits", "/cli/organizations/*/limits", "limits"},
                      OldCase{"LimitsOrganizations", "limits", "/cli/organizations", "limits"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OrgReportFailures, AnUnknownOrganizationGetsThePlatformsRefusal) {
  Platform p;
  for (const char* name : {"balance", "limits"}) {
    auto r = runZv(p, {name, "--org", "nope"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zv: organization \"nope\" not found\n");
  }
}

TEST(OrgReportFailures, BlocksBeforeAFailureStayPrinted) {
  Platform p("", {"unavailable,route=/cli/organizations/*/limits,after=1"});
  auto r = runZv(p, {"limits"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kSeededLimits.substr(0, kSeededLimits.find("\n\n") + 1));
  EXPECT_EQ(r.err, "zv: the platform is busy right now\n");
}

TEST(OrgReportFailures, AnUnexplainedRefusalIsLeftAsItIs) {
  Platform p("", {"malformed,route=/cli/organizations/*/credit"});
  auto r = runZv(p, {"balance", "--org", "ada"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("zv: decode /cli/organizations/ada/credit response: ", 0), 0u) << r.err;
}

TEST(OrgReportFailures, MissingTokenFailsBeforeAnyRequest) {
  Platform p("", {"unavailable"});
  for (const char* name : {"balance", "limits"}) {
    zvtest::TempDir home;
    auto opts = zvOptions(p, home, {name});
    opts.env.erase("ZV_TOKEN");
    auto r = zvtest::RunProgram(ZV_BINARY, opts.withoutEnv("ZV_TOKEN"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "zv: no API token: run `zv login`, pass --token, set $ZV_TOKEN, or put `token:` in .zv.yml\n");
  }
  EXPECT_EQ(p.requestLines(), Lines{});
}

TEST(OrgReportFailures, PositionalArgumentsAreRefused) {
  Platform p;
  for (const char* name : {"balance", "limits"}) {
    auto r = runZv(p, {name, "ada"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("zv: ", 0), 0u) << r.err;
  }
}

}  // namespace
