#include "refusal/refusal.h"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "base/http_errors.h"
#include "base/text.h"
#include "zvclient/client/client.h"

namespace zv::refusal {
namespace {

using zvclient::client::APIError;

// Retry-After counts whole seconds; anything shorter is no delay at all.
std::chrono::seconds retryDelay(const APIError& api) {
  return std::chrono::duration_cast<std::chrono::seconds>(api.RetryAfter);
}

bool carries(const APIError& api, unsigned extras) {
  if ((extras & kOrganizations) && api.Organizations.empty()) return false;
  if ((extras & kTopUp) && !api.NeedsTopUp()) return false;
  if ((extras & kRetryAfter) && retryDelay(api).count() <= 0) return false;
  return true;
}

bool takes(const Row& row, const APIError& api) {
  if (row.status != 0) {
    const int last = row.statusTo > row.status ? row.statusTo : row.status;
    if (api.Status < row.status || api.Status > last) return false;
  }
  if (row.error == ErrorMember::Carried && !api.Explained) return false;
  if (row.error == ErrorMember::Missing && api.Explained) return false;
  return carries(api, row.extras);
}

std::string listOf(const std::vector<std::string>& items, bool escape) {
  if (!escape) return base::listText(items);
  std::vector<std::string> escaped;
  escaped.reserve(items.size());
  for (const auto& i : items) escaped.push_back(shown(i));
  return base::listText(escaped);
}

// The text of one placeholder, computed only when the sentence names it.
std::optional<std::string> placeholder(std::string_view name, const APIError& api, const Words& words) {
  if (name == "endpoint") return shown(base::http::Redacted(words.endpoint));
  if (name == "message") return api.Error();
  if (name == "trimmed message as sent") return std::string(base::TrimSpace(api.Message));
  if (name == "organizations") return listOf(api.Organizations, true);
  if (name == "organizations as sent") return listOf(api.Organizations, false);
  if (name == "balance") return api.BalanceCents ? money(*api.BalanceCents) : "unknown";
  if (name == "billing") {
    const std::string url = shown(api.BillingURL);
    return words.link ? words.link(url) : url;
  }
  if (name == "retry") return base::durationText(retryDelay(api));
  for (const auto& [word, text] : words.more)
    if (word == name) return text;
  return std::nullopt;
}

// The sentence with each known {name} replaced once; the replacements are not scanned again.
std::string fill(std::string_view sentence, const APIError& api, const Words& words) {
  std::string out;
  out.reserve(sentence.size());
  size_t i = 0;
  while (i < sentence.size()) {
    const size_t open = sentence.find('{', i);
    const size_t close = open == std::string_view::npos ? open : sentence.find('}', open);
    if (close == std::string_view::npos) break;
    out.append(sentence.substr(i, open - i));
    const std::string_view name = sentence.substr(open + 1, close - open - 1);
    if (auto text = placeholder(name, api, words))
      out += *text;
    else
      out.append(sentence.substr(open, close - open + 1));
    i = close + 1;
  }
  out.append(sentence.substr(std::min(i, sentence.size())));
  return out;
}

constexpr Row kNewerPlatform[] = {
    {.status = 404, .error = ErrorMember::Missing, .sentence = "{endpoint} {rest}"},
};

}  // namespace

std::string shown(std::string_view s) { return base::EscapeControls(s); }

std::string shownList(const std::vector<std::string>& items) {
  std::vector<std::string> escaped;
  escaped.reserve(items.size());
  for (const auto& i : items) escaped.push_back(shown(i));
  return base::Join(escaped, ", ");
}

std::string money(int64_t cents) { return fmt::format("${:.2f}", static_cast<double>(cents) / 100); }

base::Error Rewrite(const base::Error& err, std::span<const Row> table, const Words& words) {
  const APIError* api = base::as<APIError>(err);
  if (api == nullptr) return err;
  for (const Row& row : table) {
    if (!takes(row, *api)) continue;
    std::string text = fill(row.sentence, *api, words);
    if (row.keepsAnswer) return base::wrapped(std::move(text), err);
    return base::newError(std::move(text));
  }
  return err;
}

bool missingRoute(const base::Error& err) {
  const APIError* api = base::as<APIError>(err);
  return api != nullptr && takes(kNewerPlatform[0], *api);
}

base::Error newerPlatform(const base::Error& err, const std::string& endpoint, std::string_view rest) {
  return Rewrite(err, kNewerPlatform, {.endpoint = endpoint, .more = {{"rest", std::string(rest)}}});
}

}  // namespace zv::refusal
