// Test support: an in-process loopback platform that records every request
// and answers from a table.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "zvclient/client/client.h"

namespace zvclient::client::testing {

struct Recorded {
  std::string method, target, path, query, body;
  httplib::Headers headers;
  bool has(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

struct Answer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body is streamed: the function writes to the sink and
  // returns; the stream then ends.
  std::function<void(httplib::DataSink&)> stream;
};

class FakePlatform {
 public:
  FakePlatform() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Recorded r;
      r.method = req.method;
      r.target = req.target;
      size_t q = req.target.find('?');
      r.path = req.target.substr(0, q);
      r.query = q == std::string::npos ? "" : req.target.substr(q + 1);
      r.body = req.body;
      r.headers = req.headers;
      Answer a;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
        auto it = answers_.find(r.method + " " + r.target);
        if (it == answers_.end()) it = answers_.find(r.method + " " + r.path);
        if (it == answers_.end()) {
          a.status = 599;
          a.body = "no answer for " + r.method + " " + r.target;
        } else {
          a = it->second;
        }
      }
      res.status = a.status;
      for (auto& [k, v] : a.headers) res.set_header(k.c_str(), v);
      if (a.stream) {
        auto fn = a.stream;
        res.set_chunked_content_provider("application/x-ndjson", [fn](size_t, httplib::DataSink& sink) {
          fn(sink);
          sink.done();
          return true;
        });
      } else {
        res.set_content(a.body, "application/json");
      }
    };
    server_.set_tcp_nodelay(true);
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    server_.Put(".*", handle);
    server_.Patch(".*", handle);
    server_.Delete(".*", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakePlatform() {
    // Connections kept alive by the process-wide transport would hold the
    // server's workers until their keep-alive time runs out.
    base::http::Transport::Default()->closeIdle();
    server_.stop();
    thread_.join();
  }

  // Answers "METHOD target" (exact, with query) or "METHOD path".
  void on(const std::string& methodAndTarget, Answer a) {
    std::lock_guard lock(mu_);
    answers_[methodAndTarget] = std::move(a);
  }
  void on(const std::string& methodAndTarget, int status, std::string body) {
    Answer a;
    a.status = status;
    a.body = std::move(body);
    on(methodAndTarget, std::move(a));
  }

  std::vector<Recorded> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  Recorded last() const {
    std::lock_guard lock(mu_);
    return requests_.empty() ? Recorded{} : requests_.back();
  }
  size_t count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // A client of this platform on a transport of its own, so no kept-alive
  // connection outlives the server.
  Client client(const std::string& token = "tok-secret-123", const std::string& suffix = "") const {
    return Client::New(url() + suffix, token, std::make_shared<base::http::Transport>());
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Recorded> requests_;
  std::map<std::string, Answer> answers_;
};

}  // namespace zvclient::client::testing
