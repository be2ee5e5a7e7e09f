// Helpers for the dev platform's own tests: a server on a free port with a
// fast pace, plain HTTP requests with the seeded token, a scratch directory
// and shell commands (tar, gzip, curl) that build uploads independently.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/support/process.h"
#include "tools/devplatform/devplatform.h"

namespace devplatform::testing {

inline std::string shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

inline void writeFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class PlatformTest : public ::testing::Test {
 protected:
  virtual Options options() {
    Options o;
    o.step = std::chrono::milliseconds(20);
    o.ping = std::chrono::milliseconds(100);
    return o;
  }

  void SetUp() override { start(options()); }

  void start(Options o) {
    server = std::make_unique<Server>(std::move(o));
    auto u = server->Start();
    ASSERT_TRUE(u.ok()) << u.error().message();
    url = *u;
    token = server->Token();
    client = std::make_unique<httplib::Client>(url);
    client->set_read_timeout(10);
  }

  void TearDown() override {
    client.reset();
    if (server) server->Stop();
  }

  httplib::Headers auth(const std::string& t = "") const {
    return {{"Authorization", "Bearer " + (t.empty() ? token : t)}};
  }

  struct Answer {
    int status = 0;
    nlohmann::json body;
    std::string raw;
    httplib::Headers headers;
  };

  Answer answer(const httplib::Result& r) const {
    Answer a;
    if (!r) return a;
    a.status = r->status;
    a.raw = r->body;
    a.headers = r->headers;
    a.body = nlohmann::json::parse(r->body, nullptr, false);
    return a;
  }

  Answer get(const std::string& path, const std::string& t = "") { return answer(client->Get(path, auth(t))); }
  Answer post(const std::string& path, const nlohmann::json& body = nlohmann::json::object(), const std::string& t = "") {
    return answer(client->Post(path, auth(t), body.dump(), "application/json"));
  }
  Answer patch(const std::string& path, const nlohmann::json& body) {
    return answer(client->Patch(path, auth(), body.dump(), "application/json"));
  }
  Answer del(const std::string& path) { return answer(client->Delete(path, auth())); }

  // Reads a stream until its end frame, a drop, or `limit` frames.
  std::vector<nlohmann::json> stream(const std::string& path, size_t limit = 1000, bool* completed = nullptr) {
    std::vector<nlohmann::json> frames;
    std::string buf;
    httplib::Client c(url);
    c.set_read_timeout(10);
    auto headers = auth();
    headers.emplace("Accept", "application/x-ndjson");
    auto r = c.Get(path, headers, [&](const char* data, size_t len) {
      buf.append(data, len);
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        frames.push_back(nlohmann::json::parse(buf.substr(0, nl), nullptr, false));
        buf.erase(0, nl + 1);
        if (frames.back().contains("end") || frames.size() >= limit) return false;
      }
      return true;
    });
    if (completed) *completed = static_cast<bool>(r) && r->status == 200;
    return frames;
  }

  // Sends `request` as it is on a fresh connection and returns what comes back
  // until the answer's head is complete, the peer closes, or `limit` passes.
  std::string rawExchange(const std::string& request, std::chrono::milliseconds limit) const {
    const int port = std::atoi(url.substr(url.rfind(':') + 1).c_str());
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return "socket failed";
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (got.find("\r\n\r\n") == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
    }
    ::close(fd);
    return got;
  }

  zvtest::TempDir tmp;
  std::filesystem::path dir{tmp.path()};
  std::unique_ptr<Server> server;
  std::unique_ptr<httplib::Client> client;
  std::string url, token;
};

}  // namespace devplatform::testing
