// Request options for registries and the Docker engine: the stall limit, a fixed
// connection address and no proxy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/http.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;

class LoopServer {
 public:
  LoopServer() {
    s.set_keep_alive_max_count(1);
    port_ = s.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { s.listen_after_bind(); });
    while (!s.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~LoopServer() {
    Transport::Default()->closeIdle();
    s.stop();
    thread_.join();
  }
  httplib::Server s;
  int port() const { return port_; }

 private:
  int port_ = 0;
  std::thread thread_;
};

TEST(StallTimeoutTest, AnAnswerThatNeverComes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  req.stallTimeout = 500ms;
  auto start = std::chrono::steady_clock::now();
  auto r = Client().Send(Context(), req);
  auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(as<TimeoutError>(r.error()), nullptr) << r.error().message();
  EXPECT_LT(took, 5s);
}

TEST(StallTimeoutTest, ABodyThatStopsMoving) {
  LoopServer server;
  // The body stays stopped until the test is done with it (and the server can stop).
  struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    ~Gate() { open.set_value(); }
  } gate;
  server.s.Get("/slow", [opened = gate.opened](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "text/plain", [opened](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("0123456789", 10);
        return true;
      }
      opened.wait();
      return false;
    });
  });
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/slow";
  req.stallTimeout = 300ms;
  auto r = Client().Send(Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::string body;
  auto start = std::chrono::steady_clock::now();
  Error err = r->readAll(body, 1 << 20);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);
  ASSERT_TRUE(err);
  EXPECT_NE(as<TimeoutError>(err), nullptr) << err.message();
  EXPECT_EQ(body, "0123456789");
}

TEST(StallTimeoutTest, ASteadyAnswerIsNotCut) {
  LoopServer server;
  server.s.Get("/steady", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      if (offset >= 12) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(400ms);
      sink.write("abcd", 4);
      return true;
    });
  });
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/steady";
  req.stallTimeout = 1s;
  auto r = Client().Send(Context(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::string body;
  EXPECT_FALSE(r->readAll(body, 1 << 20));
  EXPECT_EQ(body, "abcdabcdabcd");
}

TEST(ConnectToTest, TheURLsHostIsNeverResolved) {
  LoopServer server;
  std::string host;
  server.s.Get("/_ping", [&](const httplib::Request& req, httplib::Response& res) {
    host = req.get_header_value("Host");
    res.set_content("OK", "text/plain");
  });
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  Request req;
  req.url = "http://docker/_ping";
  req.connectTo = "127.0.0.1:" + std::to_string(server.port());
  req.noProxy = true;
  auto r = Client(std::make_shared<Transport>(), 0ms).Send(Context(), req);
  ::unsetenv("http_proxy");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(host, "docker");
}

}  // namespace
}  // namespace base::http
