#include "zvclient/client/client.h"

#include <mutex>

#include <fmt/format.h>

#include "base/host.h"
#include "base/http_errors.h"
#include "zvclient/client/json_internal.h"
#include "base/text.h"
#include "zvclient/client/internal.h"

namespace zvclient::client {

using base::Error;
using base::Result;
namespace http = base::http;

namespace {
constexpr size_t kMaxAnswer = 1 << 20;

// The decoded path of a URL, for "decode %s response".
std::string pathOf(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : url.find('/', start + 3);
  if (start == std::string_view::npos) return "";
  std::string_view p = url.substr(start);
  p = p.substr(0, std::min(p.find('?'), p.find('#')));
  std::string out;
  for (size_t i = 0; i < p.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (p[i] == '%' && i + 2 < p.size() + 0 && hex(p[i + 1]) >= 0 && hex(p[i + 2]) >= 0) {
      out += static_cast<char>(hex(p[i + 1]) * 16 + hex(p[i + 2]));
      i += 2;
    } else {
      out += p[i];
    }
  }
  return out;
}
}  // namespace

const Error ErrTokenScope =
    base::newError("token scope must be exactly one of: application, organization, or unscoped");
const Error ErrRetiredServicesUnsupported = base::newError("the platform cannot list retired services");
const Error ErrTokenControl =
    base::newError("the API token contains a control character (such as a line break); it was not sent");

const Error ErrPlainHTTP = base::newError("the API token is not sent over plain http");
const Error ErrPathSegment = base::newError("not a name");

namespace {
// A C1 control (U+0080 to U+009F) starts at s[i].
bool c1At(std::string_view s, size_t i) {
  return static_cast<unsigned char>(s[i]) == 0xC2 && i + 1 < s.size() &&
         static_cast<unsigned char>(s[i + 1]) >= 0x80 && static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}
}  // namespace

namespace detail {
Result<std::string> bearer(std::string_view token, const std::string& url, const std::string& endpoint) {
  for (size_t i = 0; i < token.size(); ++i) {
    auto c = static_cast<unsigned char>(token[i]);
    if (c < 0x20 || c == 0x7F || c1At(token, i)) return ErrTokenControl;
  }
  if (!token.empty()) {
    // A URL that does not parse fails in the transport, before anything is sent.
    auto origin = http::ParseOrigin(url);
    if (origin.ok() && origin->scheme == "http" && !base::IsLoopbackHost(origin->host))
      return base::wrapf(ErrPlainHTTP,
                         "the API token is not sent to {} over plain http: anyone on the network path could "
                         "read it \u2014 use https (plain http is only for a loopback address)",
                         base::EscapeControls(http::Redacted(endpoint)));
  }
  return "Bearer " + std::string(token);
}

Error checkSegment(std::string_view name, std::string_view what) {
  if (name.empty())
    return base::wrapf(ErrPathSegment, "invalid {} \"\": an empty name would change the path of the request",
                       what);
  if (name == "." || name == "..")
    return base::wrapf(
        ErrPathSegment,
        "invalid {} {}: \".\" and \"..\" are not names, they would change the path of the request", what,
        base::quote(name));
  return {};
}
}  // namespace detail

Result<std::string> PathSegment(std::string_view name, std::string_view what) {
  ZV_TRY(detail::checkSegment(name, what));
  return http::PathEscape(name);
}

std::string SecretFlaw(std::string_view secret) {
  bool space = false;
  for (size_t i = 0; i < secret.size(); ++i) {
    auto c = static_cast<unsigned char>(secret[i]);
    std::string_view at = secret.substr(i, 3);
    if (c < 0x20 || c == 0x7F || c1At(secret, i) || at == "\u2028" || at == "\u2029")
      return "control characters";
    if (c == ' ') space = true;
  }
  return space ? "white space" : "";
}

Client Client::New(std::string endpoint, std::string token) {
  return New(std::move(endpoint), std::move(token), http::Transport::Default());
}

Client Client::New(std::string endpoint, std::string token, std::shared_ptr<http::Transport> transport) {
  auto s = std::make_shared<State>();
  s->base = normaliseBase(std::move(endpoint));
  s->token = std::move(token);
  s->hc = http::Client(std::move(transport), kRequestLimit);
  return Client(std::move(s));
}

const std::string& Client::BaseURL() const { return s_->base; }

http::Client Client::streaming() const { return s_->hc.withTimeout(std::chrono::milliseconds(0)); }

http::Client Client::HTTPClient() const { return streaming(); }

std::string Client::ContractVersion() const {
  std::lock_guard lock(s_->mu);
  return s_->contractVersion;
}

Result<http::Request> Client::NewRequest(std::string method, std::string_view path) const {
  http::Request req;
  req.method = std::move(method);
  req.url = s_->base + std::string(path);
  ZV_TRY(http::checkURL(req.url));
  ZV_ASSIGN_OR_RETURN(std::string auth, detail::bearer(s_->token, req.url, s_->base));
  req.headers.set("Authorization", std::move(auth));
  req.headers.set("Accept", "application/json");
  return req;
}

Error Client::getJSON(const base::Context& ctx, const std::string& url, const Decoder& into) const {
  http::Request req;
  req.url = url;
  return doRequest(ctx, std::move(req), into);
}

Error Client::postJSON(const base::Context& ctx, const std::string& url,
                       const std::map<std::string, std::string>& fields, const Decoder& into) const {
  detail::ObjectWriter w;
  for (const auto& [k, v] : fields) w.str(k, v);  // std::map: ascending names
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.body = w.done();
  req.sendBody = true;
  req.headers.set("Content-Type", "application/json");
  return doRequest(ctx, std::move(req), into);
}

Error Client::doRequest(const base::Context& ctx, http::Request req, const Decoder& into) const {
  ZV_ASSIGN_OR_RETURN(std::string auth, detail::bearer(s_->token, req.url, s_->base));
  req.headers.set("Authorization", std::move(auth));
  req.headers.set("Accept", "application/json");
  std::string path = pathOf(req.url);
  std::string method = req.method;
  ZV_ASSIGN_OR_RETURN(http::Response resp, s_->hc.Send(ctx, std::move(req)));
  if (std::string v = resp.headers.get("X-Zv-Contract-Version"); !v.empty()) {
    std::lock_guard lock(s_->mu);
    s_->contractVersion = std::move(v);
  }
  std::string body;
  ZV_TRY(ReadAnswer(ctx, resp, method, body, kMaxAnswer));
  if (resp.status < 200 || resp.status > 299) return apiError(APIErrorFrom(resp.status, body));
  if (!into) return {};
  if (Error e = into(body)) return base::wrapf(e, "decode {} response: {}", path, e.message());
  return {};
}

Error ReadAnswer(const base::Context& ctx, http::Response& resp, std::string_view method, std::string& out,
                 size_t limit) {
  Error err = resp.readAll(out, limit);
  resp.close();
  if (!err) return {};
  if (ctx.done() || base::as<http::TimeoutError>(err) || base::is(err, base::DeadlineExceeded))
    return base::makeError<http::TransportError>(http::methodName(method), resp.url, err);
  return {};  // a cut or broken body is judged by what arrived
}

// ---- APIError ----

std::string APIError::Error() const {
  // The platform's text reaches the terminal: a CR, LF or ESC in it must not
  // forge or repaint a line.
  if (!Message.empty()) return base::EscapeControls(Message);
  return fmt::format("{} (HTTP {})", http::StatusText(Status), Status);
}

bool APIError::NeedsTopUp() const { return Status == 402 && !BillingURL.empty(); }

std::optional<ConflictingRevision> APIError::Collision() const {
  if (Status == 409 && Conflicting) return Conflicting;
  return std::nullopt;
}

base::Error apiError(APIError e) { return base::makeError<APIError>(std::move(e)); }

namespace {
struct ErrorBody {
  std::string error, detail, title, url, id, billingUrl, status;
  int64_t sequence = 0;
  std::optional<int64_t> balanceCents;
  std::vector<std::string> organizations;
  bool hasError = false;
};

// Lenient: a body that is not an object, or a member of the wrong type,
// leaves the affected members empty.
ErrorBody decodeErrorBody(std::string_view body, bool streamSubset) {
  ErrorBody b;
  detail::Json j;
  if (detail::parse(body, j) || !j.is_object()) return b;
  detail::DecodeState st;
  detail::Members m(j, st);
  m("error", b.error)("detail", b.detail)("title", b.title)("organizations", b.organizations);
  if (!streamSubset)
    m("url", b.url)("id", b.id)("billingUrl", b.billingUrl)("status", b.status)("sequence", b.sequence)(
        "balanceCents", b.balanceCents);
  return b;
}

// The body's summary stands in for a missing error/detail/title unless
// withSummary is false.
std::string messageOf(const ErrorBody& b, std::string_view body, bool withSummary = true) {
  for (const std::string* s : {&b.error, &b.detail, &b.title}) {
    std::string_view t = base::TrimSpace(*s);
    if (!t.empty()) return std::string(t);
  }
  if (!withSummary) return {};
  return std::string(base::TrimSpace(summarise(body)));
}

APIError apiErrorFrom(int status, std::string_view body, bool withSummary) {
  ErrorBody b = decodeErrorBody(body, false);
  APIError e;
  if (!b.id.empty()) e.Conflicting = ConflictingRevision{b.id, b.sequence, b.status, b.url};
  e.Message = messageOf(b, body, withSummary);
  e.Status = status;
  e.Organizations = b.organizations;
  e.Explained = !b.error.empty();
  e.BalanceCents = b.balanceCents;
  e.BillingURL = b.billingUrl;
  e.RevisionStatus = b.status;
  return e;
}
}  // namespace

APIError APIErrorFrom(int status, std::string_view body) { return apiErrorFrom(status, body, true); }

namespace detail {
APIError APIErrorWithoutBody(int status, std::string_view body) { return apiErrorFrom(status, body, false); }

APIError errorFrom(http::Response& resp) {
  std::string body;
  (void)resp.readAll(body, kMaxAnswer);
  resp.close();
  ErrorBody b = decodeErrorBody(body, true);
  APIError e;
  e.Status = resp.status;
  e.Message = messageOf(b, body);
  e.Organizations = b.organizations;
  e.Explained = !b.error.empty();
  e.RetryAfter = retryAfter(resp.headers.get("Retry-After"));
  return e;
}
}  // namespace detail

std::chrono::nanoseconds retryAfter(std::string_view header) {
  std::string_view s = base::TrimSpace(header);
  if (s.empty()) return std::chrono::nanoseconds(0);
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::chrono::nanoseconds(0);
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::chrono::nanoseconds(0);
    if (v > (INT64_MAX - (c - '0')) / 10) return std::chrono::nanoseconds(0);
    v = v * 10 + (c - '0');
  }
  if (neg) return std::chrono::nanoseconds(0);
  // Durations beyond what nanoseconds hold are clamped rather than wrapped.
  constexpr int64_t kMaxSeconds = INT64_MAX / 1'000'000'000;
  return std::chrono::seconds(std::min(v, kMaxSeconds));
}

std::string summarise(std::string_view body) {
  std::vector<std::string> words;
  for (std::string_view w : base::Fields(body)) words.emplace_back(w);
  std::string out = base::Join(words, " ");
  if (out.size() > 200) {
    out.resize(200);
    out += "\u2026";
  }
  return out;
}

// ---- URL helpers ----

std::string normaliseBase(std::string endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}

std::string withQuery(std::string url, std::string_view kv) {
  url += url.find('?') == std::string::npos ? '?' : '&';
  url.append(kv);
  return url;
}

std::string servicePath(const std::string& base, const std::string& slug, const std::string& org,
                        std::string_view suffix) {
  std::string url = base + "/cli/services/" + http::PathEscape(slug) + std::string(suffix);
  if (!org.empty()) url = withQuery(std::move(url), "org=" + http::QueryEscape(org));
  return url;
}

}  // namespace zvclient::client
