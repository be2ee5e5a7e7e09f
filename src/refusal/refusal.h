// Platform refusals (APIError answers) rewritten for the user by a table: each
// command family keeps its sentences as rows, the first row that takes the
// answer decides. Also the one way outside text is put before the user: shown().
// Below both the commands and the deploy pipeline; needs base and the client only.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zv::refusal {

// s with its control characters escaped: text from the platform, a project
// file or the command line is shown, never obeyed.
std::string shown(std::string_view s);

// Each item shown, joined with ", ".
std::string shownList(const std::vector<std::string>& items);

// "$%.2f" of the cents in dollars; a negative amount reads "$-1.23".
std::string money(int64_t cents);

// Whether the answer carried an `error` member (APIError::Explained).
enum class ErrorMember { Either, Carried, Missing };

// What else an answer must carry for a row to take it. Each fills placeholders:
enum Extra : unsigned {
  kOrganizations = 1u << 0,  // a non-empty organization list: {organizations}
  kTopUp = 1u << 1,          // a 402 with a billing link (NeedsTopUp): {balance}, {billing}
  kRetryAfter = 1u << 2,     // a Retry-After of at least a whole second: {retry}
};

// One rule of a family's table. The sentence's placeholders:
//   {endpoint}       the endpoint as configured, password redacted, shown
//   {message}        the answer's message (APIError::Error, already shown)
//   {trimmed message as sent}  the message as it came, surrounding white space removed, not escaped
//   {organizations}  the organizations shown, as a list: "[a b]"
//   {organizations as sent}    the same list, not escaped
//   {balance}        money() of the balance, or "unknown" without one
//   {billing}        the billing link shown, rendered by Words::link
//   {retry}          the Retry-After delay in whole seconds ("1m30s")
// and the caller's Words::more. Anything else in braces stays as written.
struct Row {
  int status = 0;    // 0 takes any status
  int statusTo = 0;  // above status: the range status..statusTo
  ErrorMember error = ErrorMember::Either;
  unsigned extras = 0;  // Extra bits the answer must carry
  std::string_view sentence{};
  // The result wraps the incoming error, so the answer stays reachable;
  // otherwise it is a plain error carrying only its text.
  bool keepsAnswer = false;
};

// The sentence of every family that names the organizations to pick from.
constexpr std::string_view kChooseOrganization = "{message}\nPass --org with one of: {organizations}";

// The first row of every credit-gated family: the balance and where to top up.
constexpr Row kOutOfCredit{
    .status = 402, .extras = kTopUp, .sentence = "{message}\nBalance: {balance}. Top up at {billing}"};

// What the placeholders are filled from besides the answer.
struct Words {
  std::string endpoint{};
  std::vector<std::pair<std::string_view, std::string>> more{};  // {name} -> text, as given
  // Renders the shown billing URL for the stream it is printed on; the URL itself when unset.
  std::function<std::string(std::string_view url)> link{};
};

// err rewritten by the first row of table that takes its APIError (found
// anywhere in the chain); err unchanged when it holds none or no row takes it.
[[nodiscard]] base::Error Rewrite(const base::Error& err, std::span<const Row> table, const Words& words);

// True when err holds an APIError with status 404 that the platform did not
// explain (no error member): the platform does not know the route.
bool missingRoute(const base::Error& err);

// err unchanged unless missingRoute(err); then a plain error "<endpoint> <rest>"
// with the endpoint as configured (redacted, its control characters escaped).
[[nodiscard]] base::Error newerPlatform(const base::Error& err, const std::string& endpoint,
                                        std::string_view rest);

}  // namespace zv::refusal
