#include "dockerhost/dockerhost.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/env.h"
#include "tests/support/process.h"

namespace zv::dockerhost {
namespace {

using namespace std::chrono_literals;

struct AddrCase {
  std::string value;
  std::string network, address;  // empty network: fails
  std::string error;
};

class DockerHostAddressTest : public testing::TestWithParam<AddrCase> {};

TEST_P(DockerHostAddressTest, Resolves) {
  const AddrCase& c = GetParam();
  auto a = dockerHostAddress(c.value);
  if (c.network.empty()) {
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->network, c.network);
  EXPECT_EQ(a->address, c.address);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DockerHostAddressTest,
    testing::Values(
        AddrCase{"", "unix", "/var/run/docker.sock", ""},
        AddrCase{"tcp://127.0.0.1:2375", "tcp", "127.0.0.1:2375", ""},
        AddrCase{"http://127.0.0.1:2375", "tcp", "127.0.0.1:2375", ""},
        AddrCase{"tcp://[::1]:2375", "tcp", "[::1]:2375", ""},
        AddrCase{"unix:///run/user/1000/docker.sock", "unix", "/run/user/1000/docker.sock", ""},
        AddrCase{"tcp://", "", "", R"(DOCKER_HOST "tcp://": no host)"},
        AddrCase{"unix://", "", "", R"(DOCKER_HOST "unix://": no socket path)"},
        AddrCase{"ssh://host", "", "",
                 R"(DOCKER_HOST "ssh://host": unsupported scheme "ssh" (only unix:// and tcp:// are))"},
        AddrCase{"https://h:1", "", "",
                 R"(DOCKER_HOST "https://h:1": unsupported scheme "https" (only unix:// and tcp:// are))"},
        AddrCase{
            "npipe:////./pipe/docker_engine", "", "",
            R"(DOCKER_HOST "npipe:////./pipe/docker_engine": unsupported scheme "npipe" (only unix:// and tcp:// are))"},
        AddrCase{
            "/var/run/docker.sock", "", "",
            R"(DOCKER_HOST "/var/run/docker.sock": unsupported scheme "" (only unix:// and tcp:// are))"},
        AddrCase{"tcp://[::1", "", "",
                 R"(DOCKER_HOST "tcp://[::1": parse "tcp://[::1": missing ']' in host)"},
        AddrCase{"tcp://h:port", "", "",
                 R"(DOCKER_HOST "tcp://h:port": parse "tcp://h:port": invalid port ":port" after host)"},
        AddrCase{
            "tcp://h\n", "", "",
            R"(DOCKER_HOST "tcp://h\n": parse "tcp://h\n": net/url: invalid control character in URL)"}));

using zvtest::ScopedEnv;

// A fake engine on a Unix or TCP socket: answers a status, or never answers.
class FakeEngine {
 public:
  FakeEngine(bool unixSocket, int status, std::string path = "") : status_(status) {
    if (unixSocket) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      host_ = "unix://" + path;
    } else {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      host_ = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
    ::listen(fd_, 8);
    int p[2];
    if (::pipe(p) != 0) std::abort();
    stopR_ = p[0];
    stopW_ = p[1];
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeEngine() {
    (void)!::write(stopW_, "x", 1);
    thread_.join();
    ::close(fd_);
    ::close(stopR_);
    ::close(stopW_);
  }
  const std::string& dockerHost() const { return host_; }
  std::string request() {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  void serve() {
    std::vector<int> conns;
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stopR_, POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[1].revents) break;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conns.push_back(c);
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        request_ = req;
      }
      if (status_ == 0) continue;  // never answers
      std::string resp =
          "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK";
      (void)!::write(c, resp.data(), resp.size());
    }
    for (int c : conns) ::close(c);
  }

  int status_;
  int fd_ = -1, stopR_ = -1, stopW_ = -1;
  std::string host_;
  std::thread thread_;
  std::mutex mu_;
  std::string request_;
};

struct PingCase {
  std::string name;
  bool unixSocket;
  int status;  // 0: never answers
  bool answered;
};

class PreflightTest : public testing::TestWithParam<PingCase> {};

TEST_P(PreflightTest, Pings) {
  const PingCase& c = GetParam();
  zvtest::TempDir dir;
  FakeEngine engine(c.unixSocket, c.status, dir.join("docker.sock"));
  ScopedEnv host("DOCKER_HOST", engine.dockerHost());
  ScopedEnv proxy("http_proxy", "http://127.0.0.1:9");  // never used
  auto start = std::chrono::steady_clock::now();
  auto r = Preflight(base::Context());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.ok() && *r, c.answered) << (r.ok() ? "" : r.error().message());
  if (!c.answered) {
    EXPECT_FALSE(r.ok());
    EXPECT_GE(took, 1900ms);
  }
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(engine.request().starts_with("GET /_ping HTTP/1.1\r\nHost: docker\r\n")) << engine.request();
}

INSTANTIATE_TEST_SUITE_P(Cases, PreflightTest,
                         testing::Values(PingCase{"UnixOK", true, 200, true},
                                         PingCase{"Unix500", true, 500, true},
                                         PingCase{"UnixSilent", true, 0, false},
                                         PingCase{"TcpOK", false, 200, true},
                                         PingCase{"TcpSilent", false, 0, false}),
                         [](const auto& info) { return info.param.name; });

TEST(PreflightTest, MissingSocketIsNotAnswered) {
  zvtest::TempDir dir;
  ScopedEnv host("DOCKER_HOST", "unix://" + dir.join("absent.sock"));
  auto r = Preflight(base::Context());
  EXPECT_FALSE(r.ok());
}

TEST(PreflightTest, UnusableDockerHostFails) {
  ScopedEnv host("DOCKER_HOST", "ssh://host");
  auto r = Preflight(base::Context());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("unsupported scheme"), std::string::npos);
}

TEST(PreflightTest, CancelEndsTheWait) {
  zvtest::TempDir dir;
  FakeEngine engine(true, 0, dir.join("docker.sock"));
  ScopedEnv host("DOCKER_HOST", engine.dockerHost());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = Preflight(ctx);
  EXPECT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

}  // namespace
}  // namespace zv::dockerhost

namespace zv::dockerhost {
namespace {

TEST(PreflightTest, UnsetDockerHostPingsTheDefaultSocket) {
  if (::access("/var/run/docker.sock", F_OK) == 0) GTEST_SKIP() << "this machine has a Docker engine socket";
  std::optional<std::string> old = base::LookupEnv("DOCKER_HOST");
  ::unsetenv("DOCKER_HOST");
  auto r = Preflight(base::Context());
  if (old) ::setenv("DOCKER_HOST", old->c_str(), 1);
  ASSERT_FALSE(r.ok());
}

}  // namespace
}  // namespace zv::dockerhost
