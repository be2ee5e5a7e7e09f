#include "base/http.h"

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

namespace base::http {
namespace {

using namespace std::chrono_literals;

// An in-process HTTP server on a free loopback port.
class Server {
 public:
  explicit Server(httplib::Server& s) : s_(s) {
    s_.set_tcp_nodelay(true);
    port_ = s_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { s_.listen_after_bind(); });
    while (!s_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Server() {
    s_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }

 private:
  httplib::Server& s_;
  int port_ = 0;
  std::thread thread_;
};

// A raw TCP listener whose accepted connections get `handle(fd)`.
class RawServer {
 public:
  explicit RawServer(std::function<void(int)> handle) : handle_(std::move(handle)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        handle_(c);
      }
    });
  }
  ~RawServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }

 private:
  std::function<void(int)> handle_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reads the request header off fd (up to the blank line).
void drainHeader(int fd) {
  std::string got;
  char c;
  while (got.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) got += c;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A client on a transport of its own, so that no kept-alive connection
// outlives the test's server.
Client fresh(std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
  return Client(std::make_shared<Transport>(), timeout);
}

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

TEST(HttpTest, GetReturnsStatusHeadersAndBody) {
  httplib::Server s;
  std::string accept, custom;
  bool sawAccept = true;
  s.Get("/x", [&](const httplib::Request& req, httplib::Response& res) {
    sawAccept = req.has_header("Accept");
    custom = req.get_header_value("X-Custom");
    res.set_header("X-Zv-Contract-Version", "7");
    res.status = 201;
    res.set_content("hello", "text/plain");
  });
  Server srv(s);
  Request req = get(srv.url("/x"));
  req.headers.set("X-Custom", "yes");
  auto r = fresh().Send(Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->headers.get("x-zv-contract-version"), "7");
  std::string body;
  EXPECT_FALSE(r->readAll(body, 1 << 20));
  EXPECT_EQ(body, "hello");
  EXPECT_FALSE(sawAccept) << "libcurl's default Accept must not be sent";
  EXPECT_EQ(custom, "yes");
}

struct HeaderCase {
  std::string name, value;
  bool sent;
};

class HeaderCheckTest : public testing::TestWithParam<HeaderCase> {};

// A field that would change what goes on the wire (a CR or LF starts another
// field) is refused before anything is sent; the refusal names the field and
// never quotes its value.
TEST_P(HeaderCheckTest, ControlCharactersAreRefusedBeforeSending) {
  const HeaderCase& c = GetParam();
  httplib::Server s;
  std::atomic<int> requests{0};
  s.Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content("ok", "text/plain");
  });
  Server srv(s);
  Request req = get(srv.url("/x"));
  req.headers.set(c.name, c.value);
  auto r = fresh().Send(Context(), req);
  if (c.sent) {
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(requests.load(), 1);
    return;
  }
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), ErrInvalidHeader)) << r.error().message();
  EXPECT_EQ(r.error().message().find("SECRET"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find(c.name.empty() ? "\"\"" : "X-"), std::string::npos) << r.error().message();
  EXPECT_EQ(requests.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, HeaderCheckTest,
    testing::Values(HeaderCase{"X-Token", "SECRET\r\nX-Injected: yes", false},
                    HeaderCase{"X-Token", "SECRET\nX-Injected: yes", false},
                    HeaderCase{"X-Token", "SECRET\rmore", false},
                    HeaderCase{"X-Token", std::string("SECRET\0tail", 11), false},
                    HeaderCase{"X-Token", "SECRET\x01", false}, HeaderCase{"X-Token", "SECRET\x1b[2J", false},
                    HeaderCase{"X-Token", "SECRET\x7f", false}, HeaderCase{"X-Bad Name", "SECRET", false},
                    HeaderCase{"X-Bad:Name", "SECRET", false}, HeaderCase{"X-Tab", "a\tb", true},
                    HeaderCase{"X-Utf8", "caf\u00e9 \u2014 ok", true}, HeaderCase{"X-Plain", "Bearer zv_abc", true}));

TEST(HttpTest, ReadAllStopsAtLimit) {
  httplib::Server s;
  s.Get("/big", [](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(300000, 'a'), "x/y"); });
  Server srv(s);
  auto r = fresh().Send(Context(), get(srv.url("/big")));
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::string body;
  EXPECT_FALSE(r->readAll(body, 100000));
  EXPECT_EQ(body.size(), 100000u);
}

TEST(HttpTest, PostSendsBodyWithLengthAndNoDefaultContentType) {
  httplib::Server s;
  std::string body, ctype, clen, te;
  bool hasCtype = true;
  s.Post("/p", [&](const httplib::Request& req, httplib::Response&) {
    body = req.body;
    hasCtype = req.has_header("Content-Type");
    clen = req.get_header_value("Content-Length");
    te = req.get_header_value("Transfer-Encoding");
  });
  Server srv(s);
  Request req = get(srv.url("/p"));
  req.method = "POST";
  auto r = fresh().Send(Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(body, "");
  EXPECT_FALSE(hasCtype);
  EXPECT_EQ(clen, "0");

  req.body = R"({"a":"b"})";
  req.headers.set("Content-Type", "application/json");
  r = fresh().Send(Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(body, R"({"a":"b"})");
  EXPECT_EQ(clen, "9");
  EXPECT_EQ(te, "");
}

TEST(HttpTest, MethodsAreSentAsGiven) {
  httplib::Server s;
  std::string seen;
  auto h = [&](const httplib::Request& req, httplib::Response&) { seen = req.method + " " + req.body; };
  s.Delete("/m", h);
  s.Patch("/m", h);
  s.Put("/m", h);
  Server srv(s);
  for (std::string m : {"DELETE", "PATCH", "PUT"}) {
    Request req = get(srv.url("/m"));
    req.method = m;
    if (m != "DELETE") req.body = "b";
    auto r = fresh().Send(Context(), req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(seen, m + (m == "DELETE" ? " " : " b"));
  }
}

// A pipe's read end, as a producer thread would feed it.
class PipeReader final : public Reader {
 public:
  explicit PipeReader(int fd) : fd_(fd) {}
  Result<size_t> read(char* buf, size_t n) override {
    ssize_t k = ::read(fd_, buf, n);
    if (k < 0) return newError("read pipe");
    return static_cast<size_t>(k);
  }
  int fd() const override { return fd_; }

 private:
  int fd_;
};

TEST(HttpTest, StreamedBodyFromAnotherThreadHasExactLength) {
  httplib::Server s;
  std::string body, clen, te;
  s.Post("/up", [&](const httplib::Request& req, httplib::Response& res) {
    body = req.body;
    clen = req.get_header_value("Content-Length");
    te = req.get_header_value("Transfer-Encoding");
    res.set_content("ok", "text/plain");
  });
  Server srv(s);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::string payload = std::string(200000, 'z') + "end";
  std::thread producer([&] {
    for (size_t off = 0; off < payload.size(); off += 7000) {
      std::this_thread::sleep_for(1ms);
      size_t n = std::min<size_t>(7000, payload.size() - off);
      ASSERT_EQ(::write(p[1], payload.data() + off, n), static_cast<ssize_t>(n));
    }
    ::close(p[1]);
  });
  PipeReader reader(p[0]);
  Request req = get(srv.url("/up"));
  req.method = "POST";
  req.stream = {&reader, static_cast<int64_t>(payload.size())};
  auto r = fresh().Send(Context(), req);
  producer.join();
  ::close(p[0]);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(body, payload);
  EXPECT_EQ(clen, std::to_string(payload.size()));
  EXPECT_EQ(te, "");
}

TEST(HttpTest, StreamedBodyWaitIsCancellable) {
  httplib::Server s;
  s.Post("/up", [&](const httplib::Request&, httplib::Response&) {});
  Server srv(s);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  PipeReader reader(p[0]);
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  Request req = get(srv.url("/up"));
  req.method = "POST";
  req.stream = {&reader, 1000};
  auto r = fresh().Send(ctx, req);
  canceller.join();
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), Canceled)) << r.error().message();
}

TEST(HttpTest, ClosedPortIsConnectionRefused) {
  int port = freePort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/cli/me";
  auto r = fresh().Send(Context(), get(url));
  ASSERT_FALSE(r.ok());
  const Error& err = r.error();
  EXPECT_TRUE(is(err, ErrConnectionRefused)) << err.message();
  auto* te = as<TransportError>(err);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->op, "Get");
  EXPECT_EQ(te->url, url);
  EXPECT_EQ(err.message(), "Get \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) +
                               ": connect: connection refused");
}

TEST(HttpTest, FailureNamesTheURLWithoutItsPassword) {
  std::string url = "http://ada:s3cr3t@127.0.0.1:" + std::to_string(freePort()) + "/x";
  auto r = fresh().Send(Context(), get(url));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().find("s3cr3t"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("http://ada:xxxxx@127.0.0.1:"), std::string::npos) << r.error().message();
}

TEST(RedactedTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://u:p@h/x", "https://u:xxxxx@h/x"},
      {"https://u@h/x", "https://u@h/x"},
      {"https://h/x?a=b@c:d", "https://h/x?a=b@c:d"},
      {"https://u:p:q@h:8080", "https://u:xxxxx@h:8080"},
      {"https://h:8080/p", "https://h:8080/p"},
      {"not a url", "not a url"},
      {"https://", "https://"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redacted(c.in), c.want) << c.in;
}

TEST(HttpTest, PostToClosedPortNamesPost) {
  std::string url = "http://127.0.0.1:" + std::to_string(freePort()) + "/x";
  Request req = get(url);
  req.method = "POST";
  auto r = fresh().Send(Context(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("Post \"" + url + "\": ")) << r.error().message();
}

TEST(HttpTest, ServerThatClosesIsEOF) {
  RawServer raw([](int fd) {
    drainHeader(fd);
    ::close(fd);
  });
  auto r = fresh().Send(Context(), get(raw.url("/")));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), ErrEOF)) << r.error().message();
  EXPECT_NE(as<TransportError>(r.error()), nullptr);
  EXPECT_EQ(r.error().message(), "Get \"" + raw.url("/") + "\": EOF");
}

TEST(HttpTest, ServerThatResetsIsConnectionReset) {
  RawServer raw([](int fd) {
    drainHeader(fd);
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  });
  auto r = fresh().Send(Context(), get(raw.url("/")));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), ErrConnectionReset)) << r.error().message();
}

TEST(HttpTest, TruncatedBodyIsUnexpectedEOF) {
  RawServer raw([](int fd) {
    drainHeader(fd);
    std::string a = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort";
    ASSERT_EQ(::write(fd, a.data(), a.size()), static_cast<ssize_t>(a.size()));
    ::close(fd);
  });
  auto r = fresh().Send(Context(), get(raw.url("/")));
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::string body;
  Error e = r->readAll(body, 1000);
  EXPECT_TRUE(is(e, ErrUnexpectedEOF)) << e.message();
  EXPECT_EQ(body, "short");
}

// Accepts and holds connections without answering until destroyed.
class SilentServer {
 public:
  SilentServer()
      : raw_([this](int fd) {
          std::unique_lock lock(mu_);
          fds_.push_back(fd);
        }) {}
  ~SilentServer() {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::close(fd);
  }
  std::string url(const std::string& p) const { return raw_.url(p); }

 private:
  std::mutex mu_;
  std::vector<int> fds_;
  RawServer raw_;
};

TEST(HttpTest, SilentServerTimesOut) {
  SilentServer silent;
  Client c = fresh(200ms);
  auto r = c.Send(Context(), get(silent.url("/slow")));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(as<TimeoutError>(r.error()), nullptr) << r.error().message();
  EXPECT_NE(as<TransportError>(r.error()), nullptr);
}

TEST(HttpTest, CancelWakesBlockedRequestAtOnce) {
  SilentServer silent;
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::atomic<Clock::time_point> cancelledAt{};
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(150ms);
    cancelledAt = Clock::now();
    c();
  });
  auto r = fresh().Send(ctx, get(silent.url("/slow")));
  auto returned = Clock::now();
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), Canceled)) << r.error().message();
  EXPECT_EQ(r.error().message(), "Get \"" + silent.url("/slow") + "\": context canceled");
  // Well below the 1 s poll tick: the cancel woke the wait.
  EXPECT_LT(returned - cancelledAt.load(), 500ms);
}

TEST(HttpTest, ContextDeadlineEndsRequest) {
  SilentServer silent;
  auto [ctx, cancel] = Context::WithTimeout(Context(), 100ms);
  auto r = fresh().Send(ctx, get(silent.url("/slow")));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), DeadlineExceeded)) << r.error().message();
  cancel();
}

TEST(HttpTest, CancelWakesBlockedBodyRead) {
  httplib::Server s;
  std::atomic<bool> release{false};
  s.Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/x-ndjson", [&](size_t, httplib::DataSink& sink) {
      sink.write("{}\n", 3);
      while (!release) std::this_thread::sleep_for(5ms);
      sink.done();
      return true;
    });
  });
  Server srv(s);
  auto [ctx, cancel] = Context::WithCancel(Context());
  auto r = fresh().Send(ctx, get(srv.url("/stream")));
  ASSERT_TRUE(r.ok()) << r.error().message();
  char buf[16];
  auto n = r->read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "{}\n");
  std::atomic<Clock::time_point> cancelledAt{};
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(100ms);
    cancelledAt = Clock::now();
    c();
  });
  n = r->read(buf, sizeof buf);
  auto returned = Clock::now();
  canceller.join();
  release = true;
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(is(n.error(), Canceled));
  EXPECT_LT(returned - cancelledAt.load(), 500ms);
}

TEST(HttpTest, UnresolvableNameIsDNSError) {
  std::string url = "http://zv-test.invalid/x";
  auto r = fresh().Send(Context(), get(url));
  ASSERT_FALSE(r.ok());
  auto* d = as<DNSError>(r.error());
  ASSERT_NE(d, nullptr) << r.error().message();
  EXPECT_EQ(r.error().message(), "Get \"" + url + "\": lookup zv-test.invalid: no such host");
}

TEST(HttpTest, UnparsableURLIsParseError) {
  auto r = fresh().Send(Context(), get("no scheme here"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(as<TransportError>(r.error()), nullptr);
  EXPECT_TRUE(r.error().message().starts_with("parse \"no scheme here\": ")) << r.error().message();
}

TEST(HttpTest, ConnectionsAreReused) {
  httplib::Server s;
  std::vector<int> ports;
  std::mutex mu;
  s.Get("/r", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    ports.push_back(req.remote_port);
    res.set_content("x", "text/plain");
  });
  Server srv(s);
  auto t = std::make_shared<Transport>();
  Client c(t, 0ms);
  for (int i = 0; i < 3; ++i) {
    auto r = c.Send(Context(), get(srv.url("/r")));
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::string b;
    EXPECT_FALSE(r->readAll(b, 100));
  }
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_EQ(ports[1], ports[2]);
}

TEST(HttpTest, CloseIdleDropsKeptConnections) {
  httplib::Server s;
  std::vector<int> ports;
  std::mutex mu;
  s.Get("/r", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    ports.push_back(req.remote_port);
    res.set_content("x", "text/plain");
  });
  Server srv(s);
  auto t = std::make_shared<Transport>();
  Client c(t, 0ms);
  for (int i = 0; i < 2; ++i) {
    auto r = c.Send(Context(), get(srv.url("/r")));
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::string b;
    EXPECT_FALSE(r->readAll(b, 100));
    r->close();
    t->closeIdle();
  }
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_NE(ports[0], ports[1]);
}

TEST(HttpTest, ConcurrentRequestsShareTransport) {
  httplib::Server s;
  s.Get("/r", [&](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  Server srv(s);
  auto t = std::make_shared<Transport>();
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        auto r = Client(t, 5s).Send(Context(), get(srv.url("/r")));
        std::string b;
        if (r.ok() && !r->readAll(b, 10) && b == "x") ++ok;
      }
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(ok, 40);
}

struct RedirectCase {
  const char* name;
  bool otherHost;
  int status;
  const char* method;
  bool wantAuth;
  const char* wantMethod;
};

class RedirectTest : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(RedirectTest, AuthorizationStaysWithItsHost) {
  const RedirectCase& c = GetParam();
  httplib::Server target;
  std::string auth, method;
  bool sawAuth = false;
  auto h = [&](const httplib::Request& req, httplib::Response& res) {
    sawAuth = req.has_header("Authorization");
    auth = req.get_header_value("Authorization");
    method = req.method;
    res.set_content("landed", "text/plain");
  };
  target.Get("/to", h);
  target.Post("/to", h);
  Server dst(target);
  httplib::Server origin;
  origin.Get("/to", h);
  origin.Post("/to", h);
  std::string where;
  auto redirect = [&](const httplib::Request&, httplib::Response& res) {
    res.status = c.status;
    res.set_header("Location", where);
  };
  origin.Get("/from", redirect);
  origin.Post("/from", redirect);
  Server src(origin);
  // Another host is another name for loopback; the same host is the same server.
  where = c.otherHost ? dst.url("/to", "localhost") : src.url("/to");
  Request req = get(src.url("/from"));
  req.method = c.method;
  req.headers.set("Authorization", "Bearer secret-token");
  auto r = fresh().Send(Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->url, where);
  EXPECT_EQ(sawAuth, c.wantAuth);
  if (c.wantAuth) {
    EXPECT_EQ(auth, "Bearer secret-token");
  }
  EXPECT_EQ(method, c.wantMethod);
}

INSTANTIATE_TEST_SUITE_P(Cases, RedirectTest,
                         ::testing::Values(RedirectCase{"SameHost", false, 302, "GET", true, "GET"},
                                           RedirectCase{"OtherHost", true, 302, "GET", false, "GET"},
                                           RedirectCase{"OtherHost307Post", true, 307, "POST", false, "POST"},
                                           RedirectCase{"SameHost303Post", false, 303, "POST", true, "GET"},
                                           RedirectCase{"OtherHost308", true, 308, "GET", false, "GET"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HttpTest, RedirectLoopStops) {
  httplib::Server s;
  std::string self;
  s.Get("/loop", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", self);
  });
  Server srv(s);
  self = srv.url("/loop");
  auto r = fresh().Send(Context(), get(self));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Get \"" + self + "\": stopped after 10 redirects");
}

TEST(HttpTest, CheckRedirectStopsBeforeTheNextHop) {
  httplib::Server s;
  bool landed = false;
  std::string next;
  s.Get("/from", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", next);
  });
  s.Get("/to", [&](const httplib::Request&, httplib::Response& res) {
    landed = true;
    res.set_content("landed", "text/plain");
  });
  Server srv(s);
  next = srv.url("/to");
  Request req = get(srv.url("/from"));
  std::vector<std::string> asked;
  req.checkRedirect = [&](const std::string& url) -> Error {
    asked.push_back(url);
    return newError("not there");
  };
  auto r = fresh().Send(Context(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Get \"" + next + "\": not there");
  EXPECT_EQ(asked, std::vector<std::string>{next});
  EXPECT_FALSE(landed);

  req.checkRedirect = [](const std::string&) { return Error(); };
  auto ok = fresh().Send(Context(), req);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->url, next);
  EXPECT_TRUE(landed);
}

// Sets an environment variable for one test.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvGuard() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("zv-http-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    cert_ = (dir_ / "cert.pem").string();
    key_ = (dir_ / "key.pem").string();
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                      key_ + " -out " + cert_ + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
    ASSERT_TRUE(server_->is_valid());
    server_->Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    std::filesystem::remove_all(dir_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/x"; }

  std::filesystem::path dir_;
  std::string cert_, key_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(TlsTest, SelfSignedCertificateIsRefusedWithReason) {
  auto r = fresh().Send(Context(), get(url()));
  ASSERT_FALSE(r.ok());
  auto* ce = as<CertificateError>(r.error());
  ASSERT_NE(ce, nullptr) << r.error().message();
  EXPECT_EQ(ce->cause.message(), "self-signed certificate");
  EXPECT_EQ(r.error().message(),
            "Get \"" + url() + "\": tls: failed to verify certificate: self-signed certificate");
}

TEST_F(TlsTest, SSLCertFileIsHonoured) {
  EnvGuard a("CURL_CA_BUNDLE", nullptr);
  EnvGuard b("SSL_CERT_FILE", cert_.c_str());
  auto r = fresh().Send(Context(), get(url()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::string body;
  EXPECT_FALSE(r->readAll(body, 100));
  EXPECT_EQ(body, "secure");
}

TEST_F(TlsTest, CurlCABundleIsHonoured) {
  EnvGuard a("CURL_CA_BUNDLE", cert_.c_str());
  EnvGuard b("SSL_CERT_FILE", nullptr);
  auto r = fresh().Send(Context(), get(url()));
  ASSERT_TRUE(r.ok()) << r.error().message();
}

// A proxy that answers every request itself and keeps its request line.
class FakeProxy {
 public:
  FakeProxy()
      : raw_([this](int fd) {
          std::string got;
          char c;
          while (got.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) got += c;
          {
            std::lock_guard lock(mu_);
            lines_.push_back(got.substr(0, got.find("\r\n")));
          }
          std::string a = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nproxy";
          (void)!::write(fd, a.data(), a.size());
          ::close(fd);
        }) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(raw_.port()); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  RawServer raw_;
};

TEST(HttpTest, ProxyVariablesAreHonoured) {
  FakeProxy proxy;
  EnvGuard a("http_proxy", proxy.url().c_str());
  EnvGuard b("NO_PROXY", "direct.invalid");
  EnvGuard c("no_proxy", nullptr);
  auto r = fresh().Send(Context(), get("http://through-proxy.invalid/x?q=1"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::string body;
  EXPECT_FALSE(r->readAll(body, 100));
  EXPECT_EQ(body, "proxy");
  ASSERT_EQ(proxy.lines().size(), 1u);
  EXPECT_EQ(proxy.lines()[0], "GET http://through-proxy.invalid/x?q=1 HTTP/1.1");

  // A host named by NO_PROXY is reached directly (and here does not resolve).
  auto direct = fresh().Send(Context(), get("http://direct.invalid/x"));
  ASSERT_FALSE(direct.ok());
  EXPECT_NE(as<DNSError>(direct.error()), nullptr) << direct.error().message();
  EXPECT_EQ(proxy.lines().size(), 1u);
}

// A CONNECT proxy that tunnels to 127.0.0.1:<port named in the request>.
class TunnelProxy {
 public:
  TunnelProxy()
      : raw_([this](int fd) {
          std::string got;
          char c;
          while (got.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) got += c;
          {
            std::lock_guard lock(mu_);
            lines_.push_back(got.substr(0, got.find("\r\n")));
          }
          size_t colon = got.find(':');
          int port = std::atoi(got.c_str() + colon + 1);
          int up = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          a.sin_port = htons(static_cast<uint16_t>(port));
          if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(up);
            ::close(fd);
            return;
          }
          std::string ok = "HTTP/1.1 200 Connection established\r\nX-Proxy: yes\r\n\r\n";
          (void)!::write(fd, ok.data(), ok.size());
          pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
          char buf[16384];
          while (::poll(p, 2, 2000) > 0) {
            int from = (p[0].revents & (POLLIN | POLLHUP)) ? 0 : 1;
            ssize_t n = ::read(p[from].fd, buf, sizeof buf);
            if (n <= 0 || ::write(p[1 - from].fd, buf, static_cast<size_t>(n)) != n) break;
          }
          ::close(up);
          ::close(fd);
        }) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(raw_.port()); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  RawServer raw_;
};

TEST_F(TlsTest, HttpsThroughProxyAnswersWithTheServersHeader) {
  TunnelProxy proxy;
  EnvGuard a("CURL_CA_BUNDLE", nullptr);
  EnvGuard b("SSL_CERT_FILE", cert_.c_str());
  EnvGuard c("HTTPS_PROXY", proxy.url().c_str());
  EnvGuard d("https_proxy", nullptr);
  EnvGuard e("NO_PROXY", nullptr);
  EnvGuard f("no_proxy", nullptr);
  auto r = fresh().Send(Context(), get(url()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->headers.has("X-Proxy"));
  std::string body;
  EXPECT_FALSE(r->readAll(body, 100));
  EXPECT_EQ(body, "secure");
  ASSERT_EQ(proxy.lines().size(), 1u);
  EXPECT_TRUE(proxy.lines()[0].starts_with("CONNECT 127.0.0.1:")) << proxy.lines()[0];
}

TEST(HttpTest, MethodName) {
  EXPECT_EQ(methodName("GET"), "Get");
  EXPECT_EQ(methodName("POST"), "Post");
  EXPECT_EQ(methodName("DELETE"), "Delete");
  EXPECT_EQ(methodName("PATCH"), "Patch");
  EXPECT_EQ(methodName("PUT"), "Put");
}

TEST(HttpTest, Escaping) {
  struct Case {
    std::string in, path, query;
  };
  for (const Case& c : std::vector<Case>{
           {"plain-name_1.x~", "plain-name_1.x~", "plain-name_1.x~"},
           {"a b", "a%20b", "a+b"},
           {"a/b", "a%2Fb", "a%2Fb"},
           {"a?b;c,d", "a%3Fb%3Bc%2Cd", "a%3Fb%3Bc%2Cd"},
           {"x&y=z+w:@$", "x&y=z+w:@$", "x%26y%3Dz%2Bw%3A%40%24"},
           {"é%", "%C3%A9%25", "%C3%A9%25"},
       }) {
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
  }
  EXPECT_EQ(EncodeQuery({{"retired", "true"}, {"org", "a b"}}), "retired=true&org=a+b");
  EXPECT_EQ(EncodeQuery({}), "");
}

TEST(HTTPHelpers, Origin) {
  auto o = ParseOrigin("HTTP://Example.COM/x?y");
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(*o, (Origin{"http", "example.com", "80"}));
  EXPECT_FALSE(ParseOrigin("not a url").ok());
}

}  // namespace
}  // namespace base::http
