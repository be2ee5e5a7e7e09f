// Cancellation latency: time from cancel to the return of a stream read that
// is blocked waiting for the next frame, against the time curl takes to exit
// after SIGTERM on the same kind of stream. Target: under 10 ms.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "zvclient/client/client.h"

using Clock = std::chrono::steady_clock;

namespace {
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-22s median %.3f ms  p90 %.3f ms  max %.3f ms  (%zu runs)\n", what, v[v.size() / 2],
              v[v.size() * 9 / 10], v.back(), v.size());
}
}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  std::atomic<bool> stopping{false};
  httplib::Server server;
  server.set_tcp_nodelay(true);
  server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/x-ndjson", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        std::string f = "{\"status\":\"building\"}\n";
        return sink.write(f.data(), f.size());
      }
      // Then nothing: the reader blocks until it is cancelled.
      for (int i = 0; i < 200 && !stopping; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return sink.is_writable();
    });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto client = zvclient::client::Client::New(base, "bench-token");

  std::vector<double> ours;
  for (int i = 0; i < runs; ++i) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context());
    std::atomic<bool> first{false};
    std::atomic<Clock::rep> cancelledAt{0};
    std::thread canceller([&, c = cancel] {
      while (!first) std::this_thread::sleep_for(std::chrono::microseconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the read is blocked by now
      cancelledAt = Clock::now().time_since_epoch().count();
      c();
    });
    auto end = client.FollowDeployment(ctx, "app", "rev", [&](const zvclient::client::ProgressFrame&) { first = true; }, {});
    auto returned = Clock::now();
    canceller.join();
    if (!end.ok() || !end->empty()) {
      std::fprintf(stderr, "unexpected result\n");
      return 1;
    }
    ours.push_back(ms(returned - Clock::time_point(Clock::duration(cancelledAt.load()))));
  }

  std::vector<double> ref;
  std::string url = base + "/cli/applications/app/deployments/rev/progress";
  for (int i = 0; i < std::min(runs, 20); ++i) {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      execlp("curl", "curl", "-sN", url.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char buf[256];
    if (read(fds[0], buf, sizeof buf) <= 0) return 1;  // first frame arrived
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto at = Clock::now();
    kill(pid, SIGTERM);
    int st;
    waitpid(pid, &st, 0);
    ref.push_back(ms(Clock::now() - at));
    close(fds[0]);
  }
  stopping = true;
  server.stop();
  t.join();
  report("FollowDeployment:", ours);
  report("curl after SIGTERM:", ref);
  std::printf("target: median under 10 ms\n");
  return 0;
}
