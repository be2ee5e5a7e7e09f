#include "cli/explain.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/context.h"
#include "base/http.h"
#include "cli/exit.h"
#include "cli/root.h"
#include "tests/support/process.h"

namespace zv::cli {
namespace {

using namespace std::chrono_literals;
namespace http = base::http;

const char* kDash = "\u2014";

TEST(EndpointOf, Table) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://api.zarvo.com/cli/whoami?x=1", "https://api.zarvo.com"},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080"},
      {"http://[::1]:9/x", "http://[::1]:9"},
      {"https://user:pw@host.example/x", "https://host.example"},
      {"not a url", "not a url"},
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"http://bad host/", "http://bad host/"},
      {"http://u:pw@bad host/", "http://u:xxxxx@bad host/"},
  };
  for (const auto& c : cases) EXPECT_EQ(endpointOf(c.url), c.want) << c.url;
}

TEST(IsLoopback, Table) {
  struct Case {
    const char* url;
    bool want;
  } cases[] = {
      {"http://localhost:8080", true},   {"http://127.0.0.1", true},      {"http://127.9.9.9:1", true},
      {"http://[::1]:8080", true},       {"http://[::ffff:127.0.0.1]", true}, {"http://app.localhost", true},
      {"http://.localhost", true},       {"http://LOCALHOST", false},     {"http://localhost.example", false},
      {"https://api.zarvo.com", false},  {"http://128.0.0.1", false},     {"http://[::2]", false},
      {"garbage", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopback(c.url), c.want) << c.url;
}

// The configured endpoint, as the entry passes it to Explain.
std::string endpoint;

// Sets the configured endpoint for one test.
class ExplainTest : public testing::Test {
 protected:
  void SetUp() override { endpoint = "https://api.zarvo.com"; }
  void TearDown() override { endpoint.clear(); }

  static base::Error failure(const std::string& url, base::Error cause) {
    return base::makeError<http::TransportError>("Post", url, std::move(cause));
  }
  static std::string hint() { return " (--endpoint, --staging or `endpoint:` in .zv.yml point zv somewhere else)"; }
};

TEST_F(ExplainTest, NoErrorAndNoTransportFailure) {
  EXPECT_FALSE(Explain({}, endpoint));
  auto plain = base::newError("parse /x/.zv.yml: line 1: unknown key \"a\"");
  EXPECT_EQ(Explain(plain, endpoint), plain);
}

TEST_F(ExplainTest, ConstructedChains) {
  auto refused = base::wrapped("dial tcp 1.2.3.4:443: connect: connection refused", http::ErrConnectionRefused);
  struct Case {
    std::string url;
    base::Error cause;
    std::string want;
  } cases[] = {
      {"https://api.zarvo.com/cli/apps", refused,
       std::string("nothing is listening at https://api.zarvo.com ") + kDash +
           " check the endpoint is right and that the platform is up" + hint()},
      {"https://elsewhere.example/x", refused,
       std::string("nothing is listening at https://elsewhere.example ") + kDash +
           " check the endpoint is right and that the platform is up"},
      {"http://localhost:8080/x", refused,
       std::string("nothing is listening at http://localhost:8080 ") + kDash + " is the platform running?"},
      {"http://[::1]:8080/x", refused,
       std::string("nothing is listening at http://[::1]:8080 ") + kDash + " is the platform running?"},
      {"http://app.localhost/x", refused,
       std::string("nothing is listening at http://app.localhost ") + kDash + " is the platform running?"},
      {"https://api.zarvo.com/x", base::wrap("upload", base::Canceled), "cancelled"},
      {"https://api.zarvo.com/x", base::makeError<http::DNSError>("api.zarvo.com", "no such host"),
       std::string("https://api.zarvo.com does not resolve ") + kDash +
           " check the address for a typo, and that you are online" + hint()},
      {"https://api.zarvo.com/x", http::ErrNetworkUnreachable,
       std::string("no route to https://api.zarvo.com ") + kDash + " check your network connection" + hint()},
      {"https://h.example/x", http::ErrNoRouteToHost,
       std::string("no route to https://h.example ") + kDash + " check your network connection"},
      {"https://h.example/x",
       base::makeError<http::CertificateError>(base::newError("x509: certificate signed by unknown authority")),
       "https://h.example presented a TLS certificate zv could not verify: x509: certificate signed by unknown authority"},
      {"https://api.zarvo.com/x", base::makeError<http::TimeoutError>("i/o timeout"),
       std::string("https://api.zarvo.com did not answer in time ") + kDash +
           " try again, or check the endpoint is right" + hint()},
      {"https://h.example/x", http::ErrEOF,
       std::string("https://h.example closed the connection before it answered ") + kDash + " try again"},
      {"https://h.example/x", base::wrapped("read tcp: connection reset by peer", http::ErrConnectionReset),
       std::string("https://h.example closed the connection before it answered ") + kDash + " try again"},
      {"https://h.example/x", base::newError("something odd"), "could not reach https://h.example: something odd"},
  };
  for (const auto& c : cases) {
    auto f = failure(c.url, c.cause);
    auto err = base::wrap("create application", f);
    auto got = Explain(err, endpoint);
    EXPECT_EQ(got.message(), "create application: " + c.want) << c.url << " / " << c.cause.message();
    EXPECT_TRUE(base::is(got, err));
    EXPECT_TRUE(base::is(got, f));
    EXPECT_NE(base::as<explained>(got), nullptr);
  }
}

TEST_F(ExplainTest, ExitStatusStillFoundThroughTheExplanation) {
  auto f = failure("https://api.zarvo.com/x", http::ErrEOF);
  auto err = withExitCode(130, base::wrap("cancel rollout", f));
  auto got = Explain(err, endpoint);
  base::Context live;
  EXPECT_EQ(ExitCode(live, got), 130);
  EXPECT_EQ(got.message().rfind("cancel rollout: https://api.zarvo.com closed", 0), 0u) << got.message();
}

TEST_F(ExplainTest, TextNotPresentStaysButIsWrapped) {
  auto f = failure("https://api.zarvo.com/x", http::ErrEOF);
  auto custom = base::wrapped("reworded by a caller", f);
  auto got = Explain(custom, endpoint);
  EXPECT_EQ(got.message(), "reworded by a caller");
  EXPECT_NE(base::as<explained>(got), nullptr);
}

// Work that saw its context end without a request in flight (packing, a
// prompt) is worded as a cancelled request is.
TEST_F(ExplainTest, CancelledWorkSaysCancelled) {
  struct Case {
    const char* name;
    base::Error err;
    std::string want;
  } cases[] = {
      {"bare", base::Canceled, "cancelled"},
      {"wrapped", base::wrap("load compose project", base::wrap("pack web", base::Canceled)),
       "load compose project: pack web: cancelled"},
      {"formatted",
       base::wrapf(base::Canceled, "service {} build context: {}", "\"web\"", base::Canceled.message()),
       "service \"web\" build context: cancelled"},
      {"reworded", base::wrapped("stopped early", base::Canceled), "stopped early"},
  };
  for (const auto& c : cases) {
    auto got = Explain(c.err, endpoint);
    EXPECT_EQ(got.message(), c.want) << c.name;
    EXPECT_TRUE(base::is(got, base::Canceled)) << c.name;
    EXPECT_TRUE(base::is(got, c.err)) << c.name;
    EXPECT_NE(base::as<explained>(got), nullptr) << c.name;
  }
  // A deadline is not a cancellation: unchanged.
  auto late = base::wrap("pack web", base::DeadlineExceeded);
  EXPECT_EQ(Explain(late, endpoint), late);
}

TEST_F(ExplainTest, SignalCancelledWorkKeepsItsExitStatus) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel(Terminated);
  auto got = Explain(base::wrap("pack web", ctx.err()), endpoint);
  EXPECT_EQ(got.message(), "pack web: cancelled");
  EXPECT_EQ(ExitCode(ctx, got), 143);
}

// A URL from a project file or from the platform is named, never obeyed.
TEST_F(ExplainTest, ControlCharactersInTheURLAreEscaped) {
  auto refused = base::wrapped("connect: connection refused", http::ErrConnectionRefused);
  auto got =
      Explain(base::wrap("list applications", failure("https://h\x1b[2J.example/x", refused)), endpoint);
  EXPECT_EQ(got.message().find('\x1b'), std::string::npos) << got.message();
  EXPECT_NE(got.message().find("https://h\\x1b[2J.example"), std::string::npos) << got.message();
}

// --- real transport failures on loopback ---

// A listening TCP socket on 127.0.0.1 that this test owns.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  int port() const { return port_; }
  void close() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::string sendAndExplain(const std::string& url, std::chrono::milliseconds limit = 5s) {
  http::Client client(http::Transport::Default(), limit);
  http::Request req;
  req.method = "GET";
  req.url = url;
  auto res = client.Send(base::Context::Background(), req);
  if (res.ok()) return "unexpected answer";
  return Explain(base::wrap("list applications", res.error()), endpoint).message();
}

TEST_F(ExplainTest, LoopbackClosedPort) {
  Listener l;
  int port = l.port();
  l.close();
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  endpoint = url;
  EXPECT_EQ(sendAndExplain(url + "/cli/apps"), std::string("list applications: nothing is listening at ") + url +
                                                   " " + kDash + " is the platform running?" + hint());
}

TEST_F(ExplainTest, LoopbackServerClosesTheConnection) {
  Listener l;
  std::thread server([&] {
    int c = ::accept(l.fd(), nullptr, nullptr);
    char buf[1024];
    (void)!::read(c, buf, sizeof buf);
    ::close(c);
  });
  std::string url = "http://127.0.0.1:" + std::to_string(l.port());
  EXPECT_EQ(sendAndExplain(url + "/x"), std::string("list applications: ") + url +
                                            " closed the connection before it answered " + kDash + " try again");
  server.join();
}

TEST_F(ExplainTest, LoopbackServerNeverAnswers) {
  Listener l;  // accepted by the kernel's backlog, never answered
  std::string url = "http://127.0.0.1:" + std::to_string(l.port());
  endpoint = url + "/";
  EXPECT_EQ(sendAndExplain(url + "/x", 300ms), std::string("list applications: ") + url +
                                                   " did not answer in time " + kDash +
                                                   " try again, or check the endpoint is right" + hint());
}

TEST_F(ExplainTest, InvalidNameDoesNotResolve) {
  EXPECT_EQ(sendAndExplain("https://zv-test.invalid/x"),
            std::string("list applications: https://zv-test.invalid does not resolve ") + kDash +
                " check the address for a typo, and that you are online");
}

TEST_F(ExplainTest, LoopbackSelfSignedCertificate) {
  zvtest::TempDir dir;
  auto gen = zvtest::RunProgram(
      "openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.join("key.pem"), "-out",
                  dir.join("cert.pem"), "-days", "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1"});
  if (gen.status != 0) GTEST_SKIP() << "openssl could not make a certificate: " << gen.err << gen.startError;
  httplib::SSLServer srv(dir.join("cert.pem").c_str(), dir.join("key.pem").c_str());
  ASSERT_TRUE(srv.is_valid());
  srv.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  for (int i = 0; i < 200 && !srv.is_running(); ++i) std::this_thread::sleep_for(5ms);
  std::string url = "https://127.0.0.1:" + std::to_string(port);
  std::string got = sendAndExplain(url + "/x");
  srv.stop();
  t.join();
  EXPECT_EQ(got.rfind("list applications: " + url + " presented a TLS certificate zv could not verify: ", 0), 0u)
      << got;
  EXPECT_NE(got.find("self-signed"), std::string::npos) << got;
}

TEST_F(ExplainTest, CancelledRequest) {
  Listener l;
  std::string url = "http://127.0.0.1:" + std::to_string(l.port());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c(Interrupted);
  });
  http::Client client;
  http::Request req;
  req.url = url + "/x";
  auto res = client.Send(ctx, req);
  canceller.join();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(Explain(base::wrap("upload bundle", res.error()), endpoint).message(),
            "upload bundle: cancelled");
}

}  // namespace
}  // namespace zv::cli
