#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "base/http_errors.h"
#include "zvclient/client/client.h"
#include "zvclient/client/test_server.h"

namespace zvclient::client {
namespace {

using base::Context;
using testing::Answer;
using testing::FakePlatform;

TEST(DeviceAuthTest, StartPostsClientAndHost) {
  FakePlatform p;
  p.on("POST /cli/auth/device", 200,
       R"({"device_code":"dc","user_code":"ABCD-EFGH","verification_uri":"https://v","verification_uri_complete":"https://v?c=1","expires_in":600,"interval":5})");
  auto a = StartDeviceAuth(Context(), p.url() + "/", "zv", "my-host");
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->DeviceCode, "dc");
  EXPECT_EQ(a->UserCode, "ABCD-EFGH");
  EXPECT_EQ(a->VerificationURIComplete, "https://v?c=1");
  EXPECT_EQ(a->ExpiresIn, 600);
  EXPECT_EQ(a->Interval, 5);
  auto r = p.last();
  EXPECT_EQ(r.target, "/cli/auth/device");
  EXPECT_EQ(r.body, R"({"client":"zv","host":"my-host"})");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Accept"), "application/json");
  EXPECT_FALSE(r.has("Authorization"));
}

TEST(DeviceAuthTest, StartRefusedIsAPIError) {
  FakePlatform p;
  p.on("POST /cli/auth/device", 403, R"({"error":"device login disabled"})");
  auto a = StartDeviceAuth(Context(), p.url(), "zv", "h");
  auto* e = base::as<APIError>(a.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 403);
  EXPECT_EQ(e->Message, "device login disabled");
}

TEST(DeviceAuthTest, StartUndecodableIsDecoderErrorUnwrapped) {
  FakePlatform p;
  p.on("POST /cli/auth/device", 200, "oops");
  auto a = StartDeviceAuth(Context(), p.url(), "zv", "h");
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(a.error().message().starts_with("invalid JSON")) << a.error().message();
}

struct PollCase {
  const char* name;
  int status;
  std::string body;
  bool ok;
  std::string wantStatus;
  std::string wantToken;
  int wantAPIStatus;
  std::string wantMessage = "";  // the APIError's text, when set
};

class PollTest : public ::testing::TestWithParam<PollCase> {};

TEST_P(PollTest, Answer) {
  const PollCase& c = GetParam();
  FakePlatform p;
  p.on("POST /cli/auth/token", c.status, c.body);
  auto r = PollDeviceAuthToken(Context(), p.url() + "//", "dc-1");
  auto req = p.last();
  EXPECT_EQ(req.target, "/cli/auth/token");
  EXPECT_EQ(req.body, R"({"device_code":"dc-1"})");
  EXPECT_FALSE(req.has("Authorization"));
  ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
  if (!c.ok) {
    auto* e = base::as<APIError>(r.error());
    if (c.wantAPIStatus == 0) {
      EXPECT_EQ(e, nullptr);
    } else {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Status, c.wantAPIStatus);
      if (!c.wantMessage.empty()) {
        EXPECT_EQ(r.error().message(), c.wantMessage);
      }
      EXPECT_EQ(r.error().message().find("SECRET"), std::string::npos) << r.error().message();
    }
    return;
  }
  EXPECT_EQ(r->Status, c.wantStatus);
  if (c.wantToken.empty()) {
    EXPECT_FALSE(r->Token);
  } else {
    ASSERT_TRUE(r->Token);
    EXPECT_EQ(r->Token->Token, c.wantToken);
    EXPECT_EQ(r->Token->Label, "laptop");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PollTest,
    ::testing::Values(PollCase{"Pending", 400, R"({"status":"pending"})", true, "pending", "", 0},
                      PollCase{"Denied", 403, R"({"status":"denied"})", true, "denied", "", 0},
                      PollCase{"Expired", 410, R"({"status":"expired"})", true, "expired", "", 0},
                      PollCase{"SlowDown", 400, R"({"status":"slow_down"})", false, "", "", 400},
                      PollCase{"Issued", 200, R"({"token":"zv_new","label":"laptop"})", true, "", "zv_new", 0},
                      PollCase{"IssuedNotJSON", 200, "<html>", false, "", "", 0},
                      PollCase{"Empty500", 500, "", false, "", "", 500},
                      PollCase{"Accepted202Pending", 202, R"({"status":"pending"})", true, "pending", "", 0},
                      PollCase{"Accepted202Other", 202, R"({"token":"x"})", false, "", "", 202},
                      // A body that carries a token never becomes the message.
                      PollCase{"Accepted202Token", 202, R"({"token":"zv_SECRET","label":"laptop"})", false, "", "",
                               202, "Accepted (HTTP 202)"},
                      PollCase{"Created201Token", 201, R"({"token":"zv_SECRET"})", false, "", "", 201,
                               "Created (HTTP 201)"},
                      PollCase{"NoContent204Text", 204, "zv_SECRET", false, "", "", 204, "No Content (HTTP 204)"},
                      PollCase{"BadRequestToken", 400, R"({"token":"zv_SECRET","status":"slow_down"})", false, "",
                               "", 400, "Bad Request (HTTP 400)"},
                      PollCase{"BadRequestExplained", 400, R"({"error":"slow down","token":"zv_SECRET"})", false,
                               "", "", 400, "slow down"},
                      PollCase{"BadRequestSummary", 400, R"({"status":"slow_down"})", false, "", "", 400,
                               R"({"status":"slow_down"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceAuthTest, CutAnswerErrorDoesNotQuoteTheToken) {
  FakePlatform p;
  p.on("POST /cli/auth/token", 200, R"({"token":"zv_SECRETVALUE)");
  auto r = PollDeviceAuthToken(Context(), p.url(), "dc");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("invalid JSON")) << r.error().message();
  EXPECT_EQ(r.error().message().find("SECRETVALUE"), std::string::npos) << r.error().message();
}

TEST(DeviceAuthTest, Poll500Text) {
  FakePlatform p;
  p.on("POST /cli/auth/token", 500, "");
  auto r = PollDeviceAuthToken(Context(), p.url(), "dc");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Internal Server Error (HTTP 500)");
}

// A listener that takes connections and never answers.
class Silent {
 public:
  Silent() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      ADD_FAILURE() << "listen: " << std::strerror(errno);
    port_ = ntohs(a.sin_port);
  }
  ~Silent() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(DeviceAuthTest, TheStartIsBoundedByTheRequestLimit) {
  EXPECT_EQ(DeviceAuthOptions().startLimit, kRequestLimit);
  Silent s;
  // The context is only a backstop: the start's own limit must end the wait first.
  auto [ctx, release] = Context::WithTimeout(Context(), std::chrono::seconds(20));
  DeviceAuthOptions o;
  o.startLimit = std::chrono::milliseconds(200);
  auto started = std::chrono::steady_clock::now();
  auto a = StartDeviceAuth(ctx, s.url(), "zv", "h", o);
  release();
  ASSERT_FALSE(a.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(base::as<base::http::TimeoutError>(a.error())) << a.error().message();
  EXPECT_FALSE(base::is(a.error(), base::DeadlineExceeded)) << a.error().message();
}

// A redirect to another origin would hand the device code (and then the
// token) elsewhere: neither request follows one; a redirect within the
// endpoint's origin is still followed.
TEST(DeviceAuthTest, RedirectsToAnotherOriginAreNotFollowed) {
  FakePlatform p, other;
  other.on("POST /cli/auth/device", 200,
           R"({"device_code":"dc","user_code":"AB","verification_uri":"https://v","interval":5})");
  other.on("POST /cli/auth/token", 200, R"({"token":"zvt_elsewhere","label":"x"})");
  const std::string elsewhere = "http://localhost:" + std::to_string(other.port());
  for (int status : {301, 302, 303, 307, 308}) {
    Answer away;
    away.status = status;
    away.headers = {{"Location", elsewhere + "/cli/auth/device"}};
    p.on("POST /cli/auth/device", away);
    away.headers = {{"Location", elsewhere + "/cli/auth/token"}};
    p.on("POST /cli/auth/token", away);
    const std::string want =
        "the device login was redirected away from " + p.url() + "; zv follows it only within that origin";
    auto a = StartDeviceAuth(Context(), p.url(), "zv", "h");
    ASSERT_FALSE(a.ok()) << status;
    EXPECT_NE(a.error().message().find(want), std::string::npos) << a.error().message();
    auto t = PollDeviceAuthToken(Context(), p.url(), "dc");
    ASSERT_FALSE(t.ok()) << status;
    EXPECT_NE(t.error().message().find(want), std::string::npos) << t.error().message();
  }
  EXPECT_EQ(other.count(), 0u);

  Answer moved;
  moved.status = 307;
  moved.headers = {{"Location", p.url() + "/v2/auth/device"}};
  p.on("POST /cli/auth/device", moved);
  p.on("POST /v2/auth/device", 200,
       R"({"device_code":"dc","user_code":"AB","verification_uri":"https://v","interval":5})");
  auto a = StartDeviceAuth(Context(), p.url(), "zv", "h");
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->DeviceCode, "dc");
}

}  // namespace
}  // namespace zvclient::client
