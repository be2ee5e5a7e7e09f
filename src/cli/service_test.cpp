#include "cli/service.h"

#include <gtest/gtest.h>

#include "base/io.h"
#include "base/tabwriter.h"
#include "cli/root.h"
#include "tests/support/process.h"
#include "zvclient/client/client.h"
#include "zvclient/client/test_server.h"

namespace zv::cli {
namespace {

using namespace std::chrono_literals;
using zvclient::client::apiError;
using zvclient::client::APIErrorFrom;
using zvclient::client::Service;

std::chrono::system_clock::time_point at(const char* text) {
  auto t = parseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(std::chrono::system_clock::time_point{});
}

struct TimeCase {
  const char* text;
  std::optional<int64_t> unixNanos;  // nothing: not a timestamp
};

class ParseRFC3339 : public testing::TestWithParam<TimeCase> {};

TEST_P(ParseRFC3339, Value) {
  auto t = parseRFC3339(GetParam().text);
  ASSERT_EQ(t.has_value(), GetParam().unixNanos.has_value()) << GetParam().text;
  if (t) {
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count(),
              *GetParam().unixNanos)
        << GetParam().text;
  }
}

constexpr int64_t kS = 1000000000;

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseRFC3339,
    testing::Values(
        TimeCase{"1970-01-01T00:00:00Z", 0}, TimeCase{"2030-01-01T00:00:00Z", 1893456000 * kS},
        TimeCase{"2030-01-01T01:00:00+01:00", 1893456000 * kS},
        TimeCase{"2029-12-31T23:30:00-00:30", 1893456000 * kS},
        TimeCase{"2030-01-01T00:00:00.5Z", 1893456000 * kS + 500000000},
        TimeCase{"2030-01-01T00:00:00.123456789Z", 1893456000 * kS + 123456789},
        TimeCase{"2030-01-01T00:00:00,25Z", 1893456000 * kS + 250000000},
        TimeCase{"2028-02-29T00:00:00Z", 1835395200 * kS}, TimeCase{"", std::nullopt},
        TimeCase{"soon", std::nullopt}, TimeCase{"2030-01-01", std::nullopt},
        TimeCase{"2030-01-01T00:00:00", std::nullopt}, TimeCase{"2030-01-01 00:00:00Z", std::nullopt},
        TimeCase{"2030-01-01t00:00:00Z", std::nullopt}, TimeCase{"2030-01-01T00:00:00z", std::nullopt},
        TimeCase{"2030-13-01T00:00:00Z", std::nullopt}, TimeCase{"2030-02-29T00:00:00Z", std::nullopt},
        TimeCase{"2030-01-00T00:00:00Z", std::nullopt}, TimeCase{"2030-01-01T24:00:00Z", std::nullopt},
        TimeCase{"2030-01-01T00:60:00Z", std::nullopt}, TimeCase{"2030-01-01T00:00:60Z", std::nullopt},
        TimeCase{"2030-01-01T00:00:00.Z", std::nullopt}, TimeCase{"2030-01-01T00:00:00+0100", std::nullopt},
        TimeCase{"2030-01-01T00:00:00+25:00", std::nullopt}, TimeCase{"2030-01-01T00:00:00Z ", std::nullopt},
        TimeCase{"30-01-01T00:00:00Z", std::nullopt}, TimeCase{"2030-1-01T00:00:00Z", std::nullopt}));

struct DaysCase {
  const char* name;
  std::optional<std::string> until;
  std::string want;
};

class DaysLeft : public testing::TestWithParam<DaysCase> {};

TEST_P(DaysLeft, Text) { EXPECT_EQ(daysLeft(GetParam().until, at("2030-01-01T00:00:00Z")), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Boundaries, DaysLeft,
    testing::Values(DaysCase{"Missing", std::nullopt, "grace period unknown"},
                    DaysCase{"Malformed", "next week", "grace period unknown"},
                    DaysCase{"DateOnly", "2030-01-05", "grace period unknown"},
                    DaysCase{"Past", "2029-12-31T00:00:00Z", "grace period over"},
                    DaysCase{"Now", "2030-01-01T00:00:00Z", "grace period over"},
                    DaysCase{"NowInAnotherZone", "2030-01-01T05:00:00+05:00", "grace period over"},
                    DaysCase{"OneSecond", "2030-01-01T00:00:01Z", "under a day left"},
                    DaysCase{"TwelveHours", "2030-01-01T12:00:00Z", "under a day left"},
                    DaysCase{"JustUnderADay", "2030-01-01T23:59:59.999999999Z", "under a day left"},
                    DaysCase{"ExactlyADay", "2030-01-02T00:00:00Z", "1 day left"},
                    DaysCase{"ThirtySixHours", "2030-01-02T12:00:00Z", "1 day left"},
                    DaysCase{"JustUnderTwoDays", "2030-01-02T23:59:59Z", "1 day left"},
                    DaysCase{"TwoDays", "2030-01-03T00:00:00Z", "2 days left"},
                    DaysCase{"TenAndAHalfDays", "2030-01-11T12:00:00Z", "10 days left"},
                    DaysCase{"ADayByTheOffset", "2030-01-01T23:00:00-01:00", "1 day left"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ExplainCase {
  const char* name;
  int status;
  std::string body;
  std::string want;  // "" means the error comes back unchanged
};

class ExplainServiceFailure : public testing::TestWithParam<ExplainCase> {};

TEST_P(ExplainServiceFailure, Rewrite) {
  zvtest::ScopedEnv noColor("NO_COLOR", std::nullopt);
  base::StringWriter errOut;  // not a terminal: the link is the bare URL
  base::Error in = base::wrap("create", apiError(APIErrorFrom(GetParam().status, GetParam().body)));
  base::Error got = explainServiceFailure(in, "list the engine catalogue", "https://api.example", errOut);
  if (GetParam().want.empty()) {
    EXPECT_EQ(got, in);
  } else {
    EXPECT_EQ(got.message(), GetParam().want);
    EXPECT_EQ(base::as<zvclient::client::APIError>(got), nullptr) << "a plain error carrying only its text";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExplainServiceFailure,
    testing::Values(
        ExplainCase{"TopUpWithBalance", 402,
                    R"({"error":"out of credit","balanceCents":-250,"billingUrl":"https://b.example/top"})",
                    "out of credit\nBalance: $-2.50. Top up at https://b.example/top"},
        ExplainCase{"TopUpWithoutBalance", 402,
                    R"({"error":"out of credit","billingUrl":"https://b.example/top"})",
                    "out of credit\nBalance: unknown. Top up at https://b.example/top"},
        ExplainCase{"TopUpUnexplained", 402,
                    R"({"detail":"no money","billingUrl":"https://b.example/top","balanceCents":5})",
                    "no money\nBalance: $0.05. Top up at https://b.example/top"},
        ExplainCase{"PaymentWithoutLink", 402, R"({"error":"out of credit"})", "out of credit"},
        ExplainCase{"OldPlatform", 404, "404 page not found",
                    "https://api.example cannot list the engine catalogue \u2014 `zv service` needs a newer "
                    "platform"},
        ExplainCase{"UnknownName", 404, R"({"error":"service \"x\" not found"})", "service \"x\" not found"},
        ExplainCase{"Organizations", 409, R"({"error":"ambiguous","organizations":["ada","acme"]})",
                    "ambiguous\nPass --org with one of: [ada acme]"},
        ExplainCase{"OrganizationsUnexplained", 409, R"({"detail":"which one?","organizations":["one"]})",
                    "which one?\nPass --org with one of: [one]"},
        ExplainCase{"Forbidden", 403, R"({"error":"  not yours  "})", "not yours"},
        ExplainCase{"ServerExplained", 503, R"({"error":"busy"})", "busy"},
        ExplainCase{"ServerUnexplained", 500, "boom", ""},
        ExplainCase{"Redirect", 302, R"({"error":"moved"})", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExplainServiceFailureLink, IsAHyperlinkOnAColourTerminal) {
  zvtest::ScopedEnv noColor("NO_COLOR", std::nullopt);
  base::StringWriter tty(true);
  base::Error got = explainServiceFailure(
      apiError(APIErrorFrom(402, R"({"error":"out","billingUrl":"https://b.example/t"})")), "x", "e", tty);
  EXPECT_EQ(
      got.message(),
      "out\nBalance: unknown. Top up at "
      "\033]8;;https://b.example/t\033\\\033[1m\033[36m\033[4mhttps://b.example/t\033[0m\033]8;;\033\\");
}

TEST(ExplainServiceFailureOther, NotAPlatformAnswerIsUnchanged) {
  base::StringWriter w;
  base::Error e = base::newError("connection refused");
  EXPECT_EQ(explainServiceFailure(e, "x", "e", w), e);
  EXPECT_EQ(explainServiceFailure(base::Error(), "x", "e", w), base::Error());
}

TEST(WithForceHint, OnlyAConflictGetsTheHintAndKeepsItsCause) {
  base::Error conflict = apiError(APIErrorFrom(409, R"({"error":"still bound"})"));
  base::Error explained = base::newError("still bound");
  base::Error got = withForceHint(explained, base::wrap("destroy", conflict));
  EXPECT_EQ(got.message(), "still bound\nPass --force to retire it anyway");
  EXPECT_TRUE(base::is(got, explained));

  for (base::Error other : {apiError(APIErrorFrom(404, R"({"error":"no"})")), apiError(APIErrorFrom(410, "")),
                            base::newError("timeout"), base::Error()})
    EXPECT_EQ(withForceHint(explained, other), explained) << other.message();
}

TEST(ApplicationsCell, JoinedOrUnbound) {
  EXPECT_EQ(applicationsCell({}), "unbound");
  EXPECT_EQ(applicationsCell({"web"}), "web");
  EXPECT_EQ(applicationsCell({"web", "worker"}), "web, worker");
  EXPECT_EQ(applicationsCell({"a\x1b[2Jb"}), "a\\x1b[2Jb");
}

TEST(ServiceRow, TwoServicesLineUpTwoSpacesAfterTheWidest) {
  Service bound{"pg-main", "ada", "postgres:17", "ready", {"web", "worker"}, {}, "", "", {}, {}};
  Service lone{"cache-with-a-long-name", "acme", "redis:7", "provisioning", {}, {}, "", "", {}, {}};
  base::StringWriter out;
  base::TabWriter tw(out);
  tw.write(serviceRow(bound));
  tw.write(serviceRow(lone));
  ASSERT_TRUE(tw.flush().ok());
  EXPECT_EQ(out.str(),
            "ada/pg-main                  postgres:17  ready         web, worker\n"
            "acme/cache-with-a-long-name  redis:7      provisioning  unbound\n");
}

TEST(ServiceRow, ControlCharactersAreShownNotObeyed) {
  Service s{"a\tb", "o\x1b", "e\n", "s\r", {}, {}, "", "", {}, {}};
  EXPECT_EQ(serviceRow(s), "o\\x1b/a\\tb\te\\n\ts\\r\tunbound\n");
}

TEST(PadRight, CountsRunesAndKeepsLongTextWhole) {
  EXPECT_EQ(padRight("created", 20), "created             ");
  EXPECT_EQ(padRight("d\u00e9j\u00e0", 6), "d\u00e9j\u00e0  ");
  EXPECT_EQ(padRight("a-very-long-engine-name:1", 20), "a-very-long-engine-name:1");
  EXPECT_EQ(padRight("", 3), "   ");
}

// The subcommands run in-process against a recording platform.
class ServiceCmdTest : public testing::Test {
 protected:
  zvclient::client::testing::FakePlatform platform_;
  zvtest::TempDir dir_;
  zvtest::ScopedCwd cwd_{dir_.path()};
  zvtest::ScopedEnv endpoint_{"ZV_ENDPOINT", platform_.url()};
  zvtest::ScopedEnv token_{"ZV_TOKEN", "zvt_unit_token"};
  zvtest::ScopedEnv home_{"ZV_CONFIG_HOME", dir_.join("cfg")};
  zvtest::ScopedEnv noColor_{"NO_COLOR", std::nullopt};
  base::StringReader in_{""};
  base::StringWriter out_, err_;
  Settings settings_;

  ~ServiceCmdTest() override { base::http::Transport::Default()->closeIdle(); }

  base::Status run(std::vector<std::string> args) {
    auto root = NewRootCmd({"1.4.2", "0a1b2c3", "2030-01-02T03:04:05Z"}, {&in_, &out_, &err_}, settings_);
    args.insert(args.begin(), "service");
    return root->Execute(base::Context::Background(), std::move(args));
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : platform_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
};

TEST_F(ServiceCmdTest, CreateWithOneArgumentSendsAnEmptyEngine) {
  platform_.on("POST /cli/services", 201,
               R"({"slug":"pg1","organization":"ada","engine":"postgres:17","state":"provisioning"})");
  ASSERT_TRUE(run({"create", "pg1"}).ok());
  EXPECT_EQ(platform_.last().body, R"({"engine":"","organization":"","slug":"pg1"})");
  EXPECT_EQ(out_.str(), "  \u2713 created              ada/pg1 \u00b7 postgres:17\n");
}

TEST_F(ServiceCmdTest, CreateWithTwoArgumentsSendsEngineThenNameAndTheOrganization) {
  platform_.on("POST /cli/services", 201,
               R"({"slug":"pg1","organization":"acme","engine":"postgres:15","warning":"old"})");
  ASSERT_TRUE(run({"create", "postgres:15", "pg1", "--org", "acme"}).ok());
  EXPECT_EQ(platform_.last().body, R"({"engine":"postgres:15","organization":"acme","slug":"pg1"})");
  EXPECT_EQ(out_.str(),
            "  ! postgres:15          deprecated \u2014 past end of life, plan your migration\n"
            "  \u2713 created              acme/pg1 \u00b7 postgres:15\n");
}

TEST_F(ServiceCmdTest, ArgumentCountsOutsideTheTableAreRefusedBeforeAnyRequest) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"create"},
                                                                             {"create", "a", "b", "c"},
                                                                             {"list", "x"},
                                                                             {"show"},
                                                                             {"show", "a", "b"},
                                                                             {"bind"},
                                                                             {"unbind", "a", "b"},
                                                                             {"destroy"},
                                                                             {"restore", "a", "b"},
                                                                             {"engines", "x"}})
    EXPECT_FALSE(run(args).ok()) << args[0] << " " << args.size();
  EXPECT_EQ(platform_.count(), 0u);
}

TEST_F(ServiceCmdTest, ARetiredListingOfLiveServicesNeedsANewerPlatform) {
  platform_.on("GET /cli/services?retired=true&org=ada", 200,
               R"({"services":[{"slug":"a","retiredAt":"2030-01-01T00:00:00Z"},{"slug":"b"}]})");
  auto st = run({"list", "--retired", "--org", "ada"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            platform_.url() +
                " cannot list retired services \u2014 `zv service list --retired` needs a "
                "newer platform");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(ServiceCmdTest, DestroyWithForceSendsForceAndListsTheCutOffApplications) {
  platform_.on("DELETE /cli/services/pg", 200,
               R"({"service":"pg","destroyed":true,"applications":["web","worker"]})");
  ASSERT_TRUE(run({"destroy", "pg", "--force"}).ok());
  EXPECT_EQ(targets(), std::vector<std::string>{"DELETE /cli/services/pg?force=true"});
  EXPECT_EQ(out_.str(),
            "  \u2713 retired              pg\n"
            "  ! cut off              web, worker \u2014 they lose it on their next deploy\n");
}

TEST_F(ServiceCmdTest, AConflictGetsTheForceHintEvenWithForce) {
  platform_.on("DELETE /cli/services/pg", 409, R"({"error":"still bound"})");
  auto st = run({"destroy", "pg", "--force", "--org", "ada"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "still bound\nPass --force to retire it anyway");
  EXPECT_EQ(targets(), std::vector<std::string>{"DELETE /cli/services/pg?org=ada&force=true"});
}

TEST_F(ServiceCmdTest, EnginesMarkDeprecatedOverDefault) {
  platform_.on("GET /cli/service-engines", 200,
               R"({"engines":[{"engine":"postgres:17","default":true},)"
               R"({"engine":"postgres:9","deprecated":true,"default":true},{"engine":"mysql:8.0"}]})");
  ASSERT_TRUE(run({"engines"}).ok());
  EXPECT_EQ(out_.str(),
            "postgres:17  default\n"
            "postgres:9   deprecated \u2014 past end of life, plan your migration\n"
            "mysql:8.0    \n");
}

TEST_F(ServiceCmdTest, AnEmptyCatalogueIsSilent) {
  platform_.on("GET /cli/service-engines", 200, R"({"engines":[]})");
  ASSERT_TRUE(run({"engines"}).ok());
  EXPECT_EQ(out_.str(), "");
}

TEST_F(ServiceCmdTest, BindWithoutAnApplicationFailsBeforeAnyRequest) {
  // The working directory is a temporary one whose name may be a slug: --app "" is explicit.
  auto st = run({"bind", "pg", "--app", ""});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "no application: pass --app <slug>, set `app:` in .zv.yml, or run inside a named directory");
  EXPECT_EQ(platform_.count(), 0u);
}

TEST_F(ServiceCmdTest, BindTakesTheApplicationFromTheProjectFile) {
  dir_.write(".zv.yml", "app: shop\norg: ada\n");
  platform_.on("POST /cli/services/pg/bindings", 201,
               R"({"service":"pg","application":"shop","injectedKeys":["PG_URL","PG_HOST"]})");
  ASSERT_TRUE(run({"bind", "pg"}).ok());
  EXPECT_EQ(targets(), std::vector<std::string>{"POST /cli/services/pg/bindings?org=ada"});
  EXPECT_EQ(platform_.last().body, R"({"application":"shop"})");
  EXPECT_EQ(out_.str(), "  \u2713 PG_URL, PG_HOST pinned for the next deployment of shop\n");
}

TEST_F(ServiceCmdTest, NoTokenIsReportedFirst) {
  zvtest::ScopedEnv noToken("ZV_TOKEN", std::nullopt);
  auto st = run({"bind", "pg", "--app", ""});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "no API token: run `zv login`, pass --token, set $ZV_TOKEN, or put `token:` in .zv.yml");
  EXPECT_EQ(platform_.count(), 0u);
}

}  // namespace
}  // namespace zv::cli
