// Device authorization: the two requests sent before any token exists.
#include "base/http_errors.h"
#include "base/text.h"
#include "zvclient/client/client.h"
#include "zvclient/client/internal.h"
#include "zvclient/client/json_internal.h"

namespace zvclient::client {

using base::Context;
using base::Error;
using base::Result;

namespace {
constexpr size_t kMaxAnswer = 1 << 20;

struct Answer {
  int status = 0;
  std::string body;
};

// A redirect elsewhere would hand the device code (and then the token it
// earns) to another origin, so only the endpoint's own origin is followed.
base::http::Request devicePost(const std::string& endpoint, const char* path, std::string body) {
  base::http::Request req;
  req.method = "POST";
  req.url = normaliseBase(endpoint) + path;
  req.body = std::move(body);
  req.sendBody = true;
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Accept", "application/json");
  req.checkRedirect = [from = req.url, shown = base::EscapeControls(base::http::Redacted(
                                           normaliseBase(endpoint)))](const std::string& next) -> Error {
    auto a = base::http::ParseOrigin(from);
    auto b = base::http::ParseOrigin(next);
    if (a.ok() && b.ok() && *a == *b) return {};
    return base::errorf("the device login was redirected away from {}; zv follows it only within that origin",
                        shown);
  };
  return req;
}

// Sends without credentials; hc bounds the whole request, or only ctx does.
Result<Answer> sendUnauthenticated(const Context& ctx, const base::http::Client& hc,
                                   base::http::Request req) {
  std::string method = req.method;
  ZV_ASSIGN_OR_RETURN(auto resp, hc.Send(ctx, std::move(req)));
  Answer a;
  a.status = resp.status;
  ZV_TRY(ReadAnswer(ctx, resp, method, a.body, kMaxAnswer));
  return a;
}
}  // namespace

Result<DeviceAuthorization> StartDeviceAuth(const Context& ctx, const std::string& endpoint,
                                            const std::string& clientName, const std::string& hostName,
                                            const DeviceAuthOptions& options) {
  std::string body = detail::ObjectWriter().str("client", clientName).str("host", hostName).done();
  const base::http::Client hc(base::http::Transport::Default(), options.startLimit);
  ZV_ASSIGN_OR_RETURN(Answer a, sendUnauthenticated(ctx, hc, devicePost(endpoint, "/cli/auth/device", body)));
  if (a.status < 200 || a.status > 299) return apiError(APIErrorFrom(a.status, a.body));
  DeviceAuthorization out;
  ZV_TRY(detail::decode(a.body, out));
  return out;
}

Result<DevicePoll> PollDeviceAuthToken(const Context& ctx, const std::string& endpoint,
                                       const std::string& deviceCode) {
  std::string body = detail::ObjectWriter().str("device_code", deviceCode).done();
  ZV_ASSIGN_OR_RETURN(Answer a, sendUnauthenticated(ctx, base::http::Client(),
                                                    devicePost(endpoint, "/cli/auth/token", body)));
  if (a.status == 200) {
    DeviceToken token;
    ZV_TRY(detail::decode(a.body, token));
    return DevicePoll{token, ""};
  }
  std::string status;
  detail::Json j;
  bool carriesToken = !detail::parse(a.body, j) && j.is_object() && j.contains("token");
  if (!detail::members(std::pair{"status", &status})(a.body) &&
      (status == "denied" || status == "expired" || status == "pending"))
    return DevicePoll{std::nullopt, status};
  // A success status or a token in the body: the body must not become text
  // printed on standard error.
  if ((a.status >= 200 && a.status <= 299) || carriesToken)
    return apiError(detail::APIErrorWithoutBody(a.status, a.body));
  return apiError(APIErrorFrom(a.status, a.body));
}

}  // namespace zvclient::client
