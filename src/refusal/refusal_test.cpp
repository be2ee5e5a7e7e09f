#include "refusal/refusal.h"

#include <chrono>

#include <gtest/gtest.h>

#include "zvclient/client/client.h"

namespace zv::refusal {
namespace {

using namespace std::chrono_literals;
using zvclient::client::APIError;
using zvclient::client::apiError;
using zvclient::client::APIErrorFrom;

base::Error answer(int status, std::string_view body, std::chrono::nanoseconds retryAfter = 0s) {
  APIError e = APIErrorFrom(status, body);
  e.RetryAfter = retryAfter;
  return apiError(std::move(e));
}

// Whether one row takes an answer: every status, error-member and extras combination.
struct TakeCase {
  const char* name;
  Row row;
  base::Error answer;
  bool taken;
};

class RowTakes : public ::testing::TestWithParam<TakeCase> {};

TEST_P(RowTakes, ByStatusErrorMemberAndExtras) {
  const TakeCase& c = GetParam();
  Row row = c.row;
  row.sentence = "taken";
  const Row table[] = {row};
  base::Error got = Rewrite(c.answer, table, {});
  if (c.taken) {
    EXPECT_EQ(got.message(), "taken");
  } else {
    EXPECT_EQ(got, c.answer) << got.message();
  }
}

constexpr const char* kTopUpBody = R"({"error":"out of credit","billingUrl":"https://b.example"})";

INSTANTIATE_TEST_SUITE_P(
    Answers, RowTakes,
    ::testing::Values(
        TakeCase{"ExactStatus", {.status = 409}, answer(409, R"({"error":"x"})"), true},
        TakeCase{"OtherStatus", {.status = 409}, answer(403, R"({"error":"x"})"), false},
        TakeCase{"AnyStatus", {}, answer(500, ""), true},
        TakeCase{"RangeLow", {.status = 400, .statusTo = 599}, answer(400, ""), true},
        TakeCase{"RangeHigh", {.status = 400, .statusTo = 599}, answer(599, ""), true},
        TakeCase{"BelowRange", {.status = 400, .statusTo = 599}, answer(399, ""), false},
        TakeCase{"AboveRange", {.status = 400, .statusTo = 599}, answer(600, ""), false},
        TakeCase{
            "RangeEndBelowStartIsTheStatusAlone", {.status = 404, .statusTo = 400}, answer(402, ""), false},
        TakeCase{"CarriedWithError", {.error = ErrorMember::Carried}, answer(404, R"({"error":"x"})"), true},
        TakeCase{"CarriedWithout", {.error = ErrorMember::Carried}, answer(404, R"({"detail":"x"})"), false},
        TakeCase{"MissingWithout", {.error = ErrorMember::Missing}, answer(404, "404 page not found"), true},
        TakeCase{"MissingWithError", {.error = ErrorMember::Missing}, answer(404, R"({"error":"x"})"), false},
        TakeCase{"EitherWithError", {.error = ErrorMember::Either}, answer(404, R"({"error":"x"})"), true},
        TakeCase{"EitherWithout", {.error = ErrorMember::Either}, answer(404, ""), true},
        TakeCase{
            "Organizations", {.extras = kOrganizations}, answer(409, R"({"organizations":["a"]})"), true},
        TakeCase{
            "NoOrganizations", {.extras = kOrganizations}, answer(409, R"({"organizations":[]})"), false},
        TakeCase{"TopUp", {.extras = kTopUp}, answer(402, kTopUpBody), true},
        TakeCase{
            "TopUpWithoutLink", {.extras = kTopUp}, answer(402, R"({"error":"x","balanceCents":0})"), false},
        TakeCase{
            "BillingLinkOnAnother", {.extras = kTopUp}, answer(403, R"({"billingUrl":"https://b"})"), false},
        TakeCase{"RetryAfter", {.extras = kRetryAfter}, answer(503, "", 30s), true},
        TakeCase{"RetryAfterOneSecond", {.extras = kRetryAfter}, answer(503, "", 1s), true},
        TakeCase{"NoRetryAfter", {.extras = kRetryAfter}, answer(503, ""), false},
        TakeCase{"RetryAfterUnderASecond", {.extras = kRetryAfter}, answer(503, "", 999ms), false},
        TakeCase{"RetryAfterNegative", {.extras = kRetryAfter}, answer(503, "", -5s), false},
        TakeCase{"EveryExtraNeeded",
                 {.extras = kOrganizations | kRetryAfter},
                 answer(503, R"({"organizations":["a"]})"),
                 false},
        TakeCase{"EveryExtraThere",
                 {.extras = kOrganizations | kRetryAfter},
                 answer(503, R"({"organizations":["a"]})", 2s),
                 true},
        TakeCase{"AllConditions",
                 {.status = 402, .error = ErrorMember::Carried, .extras = kTopUp},
                 answer(402, kTopUpBody),
                 true},
        TakeCase{"OneConditionFails",
                 {.status = 402, .error = ErrorMember::Missing, .extras = kTopUp},
                 answer(402, kTopUpBody),
                 false},
        TakeCase{"ThroughWrapping", {.status = 409}, base::wrap("list", answer(409, "")), true}),
    [](const auto& info) { return std::string(info.param.name); });

// What each placeholder becomes.
struct FillCase {
  const char* name;
  std::string_view sentence;
  base::Error answer;
  std::string want;
};

class Sentence : public ::testing::TestWithParam<FillCase> {};

TEST_P(Sentence, FillsItsPlaceholders) {
  const FillCase& c = GetParam();
  const Row table[] = {{.sentence = c.sentence}};
  const Words words{.endpoint = "https://ada:pw@h\x1b[2J.example",
                    .more = {{"verb", "start"}, {"hint", "watch it at {message}"}},
                    .link = [](std::string_view url) { return "<" + std::string(url) + ">"; }};
  EXPECT_EQ(Rewrite(c.answer, table, words).message(), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Placeholders, Sentence,
    ::testing::Values(
        FillCase{"Plain", "nothing to fill", answer(500, ""), "nothing to fill"},
        FillCase{"Endpoint", "{endpoint} is old", answer(404, ""),
                 "https://ada:xxxxx@h\\x1b[2J.example is old"},
        FillCase{"Message", "no: {message}", answer(403, R"({"error":"a\u001b[2Jb"})"), "no: a\\x1b[2Jb"},
        FillCase{"MessageOfAnEmptyAnswer", "{message}", answer(503, ""), "Service Unavailable (HTTP 503)"},
        FillCase{"TrimmedMessage", "[{trimmed message as sent}]", answer(400, R"({"error":"  a\tb \n"})"),
                 "[a\tb]"},
        FillCase{"Organizations", "{organizations}", answer(409, R"({"organizations":["a","b\r"]})"),
                 "[a b\\r]"},
        FillCase{"OrganizationsAsSent", "{organizations as sent}",
                 answer(409, R"({"organizations":["a","b\r"]})"), "[a b\r]"},
        FillCase{"Balance", "{balance}", answer(402, R"({"balanceCents":-320})"), "$-3.20"},
        FillCase{"NoBalance", "{balance}", answer(402, ""), "unknown"},
        FillCase{"Billing", "{billing}", answer(402, R"({"billingUrl":"https://b.example/\u0007"})"),
                 "<https://b.example/\\a>"},
        FillCase{"RetryInWholeSeconds", "in {retry}", answer(503, "", 90500ms), "in 1m30s"},
        FillCase{"CallerWordsAsGiven", "{verb}: {hint}", answer(500, ""), "start: watch it at {message}"},
        FillCase{"UnknownStays", "{nope} and {} stay", answer(500, ""), "{nope} and {} stay"},
        FillCase{"UnclosedStays", "{message} {verb", answer(500, R"({"error":"x"})"), "x {verb"},
        FillCase{"LoneClosingBrace", "a } {verb}", answer(500, ""), "a } start"},
        FillCase{"Repeated", "{verb}{verb}", answer(500, ""), "startstart"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Billing, TheURLItselfWithoutALinkRenderer) {
  const Row table[] = {{.sentence = "Top up at {billing}"}};
  EXPECT_EQ(Rewrite(answer(402, R"({"billingUrl":"https://b.example/\u001b"})"), table, {}).message(),
            "Top up at https://b.example/\\x1b");
}

TEST(Rewrite, TheFirstRowThatTakesTheAnswerDecides) {
  const Row table[] = {
      {.status = 409, .extras = kOrganizations, .sentence = "pick"},
      {.status = 409, .sentence = "conflict"},
      {.sentence = "anything"},
  };
  EXPECT_EQ(Rewrite(answer(409, R"({"organizations":["a"]})"), table, {}).message(), "pick");
  EXPECT_EQ(Rewrite(answer(409, ""), table, {}).message(), "conflict");
  EXPECT_EQ(Rewrite(answer(500, ""), table, {}).message(), "anything");
}

TEST(Rewrite, WhatNoRowTakesComesBackUnchanged) {
  const Row table[] = {{.status = 409, .sentence = "conflict"}};
  base::Error busy = base::wrap("follow", answer(503, ""));
  EXPECT_EQ(Rewrite(busy, table, {}), busy);
  base::Error plain = base::newError("connection refused");
  EXPECT_EQ(Rewrite(plain, table, {}), plain);
  EXPECT_FALSE(Rewrite(base::Error(), table, {}));
  EXPECT_EQ(Rewrite(busy, {}, {}), busy);
}

TEST(Rewrite, APlainErrorOrOneThatKeepsTheAnswer) {
  base::Error in = answer(503, R"({"error":"busy"})");
  const Row plain[] = {{.sentence = "{message}!"}};
  base::Error got = Rewrite(in, plain, {});
  EXPECT_EQ(got.message(), "busy!");
  EXPECT_EQ(base::as<APIError>(got), nullptr);

  const Row keeps[] = {{.sentence = "{message}!", .keepsAnswer = true}};
  got = Rewrite(in, keeps, {});
  EXPECT_EQ(got.message(), "busy!");
  EXPECT_TRUE(base::is(got, in));
}

TEST(SharedRows, OutOfCreditAndTheOrganizationsToPickFrom) {
  const Row table[] = {kOutOfCredit, {.extras = kOrganizations, .sentence = kChooseOrganization}};
  EXPECT_EQ(
      Rewrite(answer(402, R"({"error":"out","balanceCents":5,"billingUrl":"https://b.example"})"), table, {})
          .message(),
      "out\nBalance: $0.05. Top up at https://b.example");
  EXPECT_EQ(Rewrite(answer(409, R"({"error":"which?","organizations":["ada","acme"]})"), table, {}).message(),
            "which?\nPass --org with one of: [ada acme]");
  base::Error noLink = answer(402, R"({"error":"out"})");
  EXPECT_EQ(Rewrite(noLink, table, {}), noLink);
}

TEST(MissingRoute, OnlyAnUnexplained404) {
  EXPECT_TRUE(missingRoute(base::wrap("list", answer(404, "404 page not found"))));
  EXPECT_FALSE(missingRoute(answer(404, R"({"error":"no such app"})")));
  EXPECT_FALSE(missingRoute(answer(503, "")));
  EXPECT_FALSE(missingRoute(base::newError("boom")));
  EXPECT_FALSE(missingRoute(base::Error()));
}

TEST(NewerPlatform, TheRestIsTakenAsGiven) {
  EXPECT_EQ(newerPlatform(answer(404, ""), "https://h.example", "has no {message} API").message(),
            "https://h.example has no {message} API");
  base::Error explained = answer(404, R"({"error":"no such app"})");
  EXPECT_EQ(newerPlatform(explained, "https://h.example", "x"), explained);
}

TEST(Shown, ControlCharactersEscapedEverythingElseKept) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain \u00e9 text", "plain \u00e9 text"},
      {"a\nb\r\x1b[2J\x7f", "a\\nb\\r\\x1b[2J\\x7f"},
      {"bad \xff byte", "bad \\xff byte"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(c.in), c.want) << c.in;
    EXPECT_EQ(shown(shown(c.in)), c.want) << "shown twice is shown once: " << c.in;
  }
}

TEST(ShownList, EachItemShownJoinedWithCommas) {
  EXPECT_EQ(shownList({}), "");
  EXPECT_EQ(shownList({"web"}), "web");
  EXPECT_EQ(shownList({"web", "wor\nker"}), "web, wor\\nker");
}

TEST(Money, DollarsWithTwoDecimals) {
  for (auto [cents, want] : std::vector<std::pair<int64_t, std::string>>{
           {0, "$0.00"}, {5, "$0.05"}, {1234, "$12.34"}, {-320, "$-3.20"}})
    EXPECT_EQ(money(cents), want) << cents;
}

}  // namespace
}  // namespace zv::refusal
