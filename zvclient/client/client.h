// The platform API client: one Client per command, shared by its tasks. It
// builds authenticated requests, decodes JSON answers and turns every
// non-success answer into an APIError that callers inspect with base::as.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/result.h"
#include "zvclient/client/records.h"

namespace zvclient::client {

// The existing revision that an upload duplicates.
struct ConflictingRevision {
  std::string ID;           // id
  int64_t Sequence = 0;     // sequence
  DeploymentStatus Status;  // status
  std::string URL;          // url
  friend bool operator==(const ConflictingRevision&, const ConflictingRevision&) = default;
};

// A non-success answer from the platform.
class APIError final : public base::ErrorNode {
 public:
  int Status = 0;
  std::string Message;
  std::vector<std::string> Organizations;
  bool Explained = false;                   // the platform wrote `error` for the user
  std::chrono::nanoseconds RetryAfter{0};   // streams only
  std::optional<int64_t> BalanceCents;
  std::string BillingURL;
  std::optional<ConflictingRevision> Conflicting;
  DeploymentStatus RevisionStatus;

  // Message with its control characters escaped as %q writes them, or
  // "<reason phrase> (HTTP <status>)" when it is empty.
  std::string Error() const;
  std::string message() const override { return Error(); }
  // 402 with a billing link: out of credit.
  bool NeedsTopUp() const;
  // The duplicated revision of a 409, if the platform named one.
  std::optional<ConflictingRevision> Collision() const;
};

// The APIError for a failed answer's status and body.
APIError APIErrorFrom(int status, std::string_view body);
// The same, as an error value.
base::Error apiError(APIError e);

// How every answer's decoder words text that the JSON library could not parse,
// given the library's exception text: "invalid JSON: <reason>", without the
// library's "[json.exception...]" prefix and without the "last read: '…'" part,
// which quotes the answer (it may hold a token).
base::Error InvalidJSON(std::string_view what);

// Reads at most limit bytes of an answer's body into out and closes it. A
// broken or cut body is judged by what arrived (null), but a read that the
// context's end or a time limit stopped is that failure, as the transport
// reports it ("Post \"url\": context canceled"), so that it is explained as a
// cancellation or a time-out, not as an undecodable answer. method is the
// request's.
[[nodiscard]] base::Error ReadAnswer(const base::Context& ctx, base::http::Response& resp, std::string_view method,
                                     std::string& out, size_t limit);

// The time limit of every ordinary platform request (connection, sending and
// reading the whole answer).
inline constexpr std::chrono::seconds kRequestLimit{300};

// Fixed errors, compared by identity.
extern const base::Error ErrTokenScope;              // "token scope must be exactly one of: ..."
extern const base::Error ErrRetiredServicesUnsupported;  // "the platform cannot list retired services"
// "the API token contains a control character (such as a line break); it was not sent"
extern const base::Error ErrTokenControl;
// "the API token is not sent over plain http", wrapped by a text that names
// the endpoint: a token goes over http only to a loopback address.
extern const base::Error ErrPlainHTTP;
// "not a name", wrapped by a text that names the argument: an empty name, "."
// or ".." would not stay one path segment once a proxy normalises the path.
extern const base::Error ErrPathSegment;

// name escaped as one path segment; ErrPathSegment, naming what the name is
// for ("service name"), when it is empty, "." or "..".
[[nodiscard]] base::Result<std::string> PathSegment(std::string_view name, std::string_view what);

// Why a secret the platform sent may be neither printed nor stored, or "" when
// it may: "control characters" (C0 with line breaks and tabs, DEL, C1, U+2028,
// U+2029) or "white space" (a blank).
std::string SecretFlaw(std::string_view secret);

// The scope asked for a new token.
struct TokenScope {
  std::string Organization;
  std::string Application;
  bool Unscoped = false;
  // Exactly one of: some scope given, or Unscoped. Fails with ErrTokenScope.
  [[nodiscard]] base::Error validate() const;
};

// A stream that moves no byte for this long (the platform sends a keep-alive
// every few seconds) has gone silent: its request fails as a stalled one.
inline constexpr std::chrono::milliseconds kStreamSilence = std::chrono::seconds(30);

// Query of the progress stream.
struct ProgressOptions {
  std::string Org;
  std::string OnInterrupt;  // "detach", "terminate" or empty
  bool Terminal = false;
  // Not part of the query: how long the stream may stay silent.
  std::chrono::milliseconds Silence = kStreamSilence;
  // Form-encoded, keys ascending; "" when nothing is set.
  std::string query() const;
};

using ProgressCallback = std::function<void(const ProgressFrame&)>;
using LogCallback = std::function<void(const std::string&)>;

// Copies share one state (token, transport, last contract version); safe to
// use from several threads at once.
class Client {
 public:
  // endpoint with every trailing "/" removed; never fails (a bad endpoint
  // fails at the first request).
  static Client New(std::string endpoint, std::string token);
  // The same on a transport of the caller's (tests keep their connections apart).
  static Client New(std::string endpoint, std::string token, std::shared_ptr<base::http::Transport> transport);

  // The endpoint without trailing "/".
  const std::string& BaseURL() const;
  // A client on the shared transport without an overall time limit, for long
  // transfers (the bundle upload).
  base::http::Client HTTPClient() const;
  // Last non-empty X-Zv-Contract-Version seen; thread-safe.
  std::string ContractVersion() const;
  // A request to base + path with the bearer token and Accept set. Fails when
  // the URL does not parse, or with ErrTokenControl for a token that would
  // forge header lines (every request with the token is refused alike).
  [[nodiscard]] base::Result<base::http::Request> NewRequest(std::string method, std::string_view path) const;

  // ---- account, applications, deployments ----
  [[nodiscard]] base::Result<Identity> Me(const base::Context& ctx) const;
  [[nodiscard]] base::Result<std::vector<client::Organization>> Organizations(const base::Context& ctx) const;
  [[nodiscard]] base::Result<client::Application> Application(const base::Context& ctx, const std::string& app,
                                                              const std::string& org) const;
  // Every page joined, in order.
  [[nodiscard]] base::Result<std::vector<client::Application>> Applications(const base::Context& ctx,
                                                                            bool withDeployments) const;
  [[nodiscard]] base::Result<client::Application> CreateApplicationWithIsolation(const base::Context& ctx,
                                                                                 const std::string& slug,
                                                                                 const std::string& name,
                                                                                 const std::string& org,
                                                                                 const std::string& isolation) const;
  [[nodiscard]] base::Result<client::Application> CreateApplication(const base::Context& ctx,
                                                                    const std::string& slug,
                                                                    const std::string& name,
                                                                    const std::string& org) const;
  [[nodiscard]] base::Result<client::Revision> Revision(const base::Context& ctx, const std::string& app,
                                                        const std::string& revision, const std::string& org) const;
  [[nodiscard]] base::Result<Cancellation> CancelDeployment(const base::Context& ctx, const std::string& app,
                                                            const std::string& revision,
                                                            const std::string& org) const;
  [[nodiscard]] base::Result<Detachment> DetachDeployment(const base::Context& ctx, const std::string& app,
                                                          const std::string& revision, const std::string& org) const;
  [[nodiscard]] base::Result<Activation> Activate(const base::Context& ctx, const std::string& app,
                                                  const std::string& deployment, const std::string& org) const;
  [[nodiscard]] base::Result<Teardown> Stop(const base::Context& ctx, const std::string& app,
                                            const std::string& deployment, const std::string& org) const;
  // (protection, access-gate token; the token is empty unless one was minted).
  [[nodiscard]] base::Result<std::pair<client::Protection, std::string>> UpdateDeploymentProtection(
      const base::Context& ctx, const std::string& app, const std::string& deployment, const std::string& org,
      const std::string& mode, const std::string& username, const std::string& password) const;
  [[nodiscard]] base::Result<client::Credit> Credit(const base::Context& ctx, const std::string& org,
                                                    int hours) const;
  [[nodiscard]] base::Result<client::Limits> Limits(const base::Context& ctx, const std::string& org) const;

  // ---- services and tokens ----
  [[nodiscard]] base::Result<std::vector<Engine>> ServiceEngines(const base::Context& ctx) const;
  [[nodiscard]] base::Result<std::vector<client::Service>> Services(const base::Context& ctx,
                                                                    const std::string& org) const;
  // Fails with ErrRetiredServicesUnsupported when an entry lacks retiredAt.
  [[nodiscard]] base::Result<std::vector<client::Service>> RetiredServices(const base::Context& ctx,
                                                                           const std::string& org) const;
  [[nodiscard]] base::Result<client::Service> Service(const base::Context& ctx, const std::string& slug,
                                                      const std::string& org) const;
  [[nodiscard]] base::Result<client::Service> CreateService(const base::Context& ctx, const std::string& slug,
                                                            const std::string& engine,
                                                            const std::string& org) const;
  [[nodiscard]] base::Result<Binding> BindService(const base::Context& ctx, const std::string& slug,
                                                  const std::string& application, const std::string& org) const;
  [[nodiscard]] base::Result<Unbinding> UnbindService(const base::Context& ctx, const std::string& slug,
                                                      const std::string& application,
                                                      const std::string& org) const;
  [[nodiscard]] base::Result<Destruction> DestroyService(const base::Context& ctx, const std::string& slug,
                                                         const std::string& org, bool force) const;
  [[nodiscard]] base::Result<Restoration> RestoreService(const base::Context& ctx, const std::string& slug,
                                                         const std::string& org) const;
  // Validates the scope first; nothing is sent for an invalid one.
  [[nodiscard]] base::Result<MintedToken> CreateToken(const base::Context& ctx, const std::string& label,
                                                      int64_t expiryDays, const TokenScope& scope) const;
  [[nodiscard]] base::Result<std::vector<Token>> ListTokens(const base::Context& ctx) const;
  [[nodiscard]] base::Result<TokenRevocation> RevokeToken(const base::Context& ctx, const std::string& id) const;

  // ---- streams ----
  // Follows a revision's progress; returns the closing sentence, or "" when
  // the stream stopped without one (or the context ended).
  [[nodiscard]] base::Result<std::string> FollowDeployment(const base::Context& ctx, const std::string& app,
                                                           const std::string& revisionID,
                                                           const ProgressCallback& onFrame,
                                                           const ProgressOptions& opts) const;
  // Follows a service's output; the same result rule. A stream silent for
  // longer than silence fails as a stalled one.
  [[nodiscard]] base::Result<std::string> FollowLogs(const base::Context& ctx, const std::string& app,
                                                     const std::string& service, const LogCallback& onLine,
                                                     const std::string& org, int tail,
                                                     std::chrono::milliseconds silence = kStreamSilence) const;

  // Turns a body into a record; the failure is the decoder's.
  using Decoder = std::function<base::Error(const std::string& body)>;

 private:
  struct State;
  explicit Client(std::shared_ptr<State> s) : s_(std::move(s)) {}

  base::http::Client streaming() const;
  [[nodiscard]] base::Error getJSON(const base::Context& ctx, const std::string& url, const Decoder& into) const;
  [[nodiscard]] base::Error postJSON(const base::Context& ctx, const std::string& url,
                                     const std::map<std::string, std::string>& fields, const Decoder& into) const;
  [[nodiscard]] base::Error doRequest(const base::Context& ctx, base::http::Request req,
                                      const Decoder& into) const;
  [[nodiscard]] base::Result<std::vector<client::Service>> listServices(const base::Context& ctx,
                                                                        const std::string& url,
                                                                        const std::string& org) const;
  // Opens a stream: the answer on success, an error on failure; a transport
  // failure after the context ended yields a null response and no error.
  [[nodiscard]] base::Result<std::optional<base::http::Response>> openStream(
      const base::Context& ctx, const std::string& url, std::chrono::milliseconds silence) const;

  std::shared_ptr<State> s_;
};

inline Client New(std::string endpoint, std::string token) {
  return Client::New(std::move(endpoint), std::move(token));
}

// ---- device authorization (no token exists yet, so no Authorization) ----

struct DeviceAuthOptions {
  // Bounds the start request as every ordinary request is bounded; the polls
  // have only the caller's context (the login's wait limit).
  std::chrono::milliseconds startLimit = kRequestLimit;
};

// Neither request follows a redirect to another origin: the device code and
// the token it earns stay with the endpoint.
[[nodiscard]] base::Result<DeviceAuthorization> StartDeviceAuth(const base::Context& ctx,
                                                                const std::string& endpoint,
                                                                const std::string& clientName,
                                                                const std::string& hostName,
                                                                const DeviceAuthOptions& options = {});

struct DevicePoll {
  std::optional<DeviceToken> Token;  // set when the platform issued one
  DeviceAuthStatus Status;           // "pending", "denied", "expired", or ""
};

[[nodiscard]] base::Result<DevicePoll> PollDeviceAuthToken(const base::Context& ctx, const std::string& endpoint,
                                                           const std::string& deviceCode);

// URL helpers shared by the operations.
std::string normaliseBase(std::string endpoint);
// Appends "?" + kv, or "&" + kv when the URL already has a query.
std::string withQuery(std::string url, std::string_view kv);
// base + "/cli/services/" + escaped slug + suffix, then [org].
std::string servicePath(const std::string& base, const std::string& slug, const std::string& org,
                        std::string_view suffix);
// Seconds of a Retry-After header; 0 for dates, negatives and junk.
std::chrono::nanoseconds retryAfter(std::string_view header);
// White space collapsed, cut to 200 bytes plus "…".
std::string summarise(std::string_view body);

}  // namespace zvclient::client
