// Two figures of the rollout watch:
//
// 1. CPU time of a quiet watch: `zv deploy` uploads a tiny project and follows
//    the revision it created, which stays queued (one spinner animating on a pseudo-terminal, a ping every 5 s) for
//    the given seconds, side by side with `sleep` run on a pseudo-terminal for
//    the same time. Both are ended by SIGTERM; the CPU time is the child's
//    user + system time from wait4. Target: under 1% of one core.
// 2. Frame-to-line latency: a loopback server sends build output frames 10 ms
//    apart to followRejoining in this process, whose view prints them through
//    an animated spinner onto a pseudo-terminal; the time from the server's
//    write to the line's arrival at the terminal's other end. Target: under 5 ms.
//
//   bench_watch [--seconds N] [--frames N]
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "base/io.h"
#include "deploy/watch.h"
#include "tools/devplatform/devplatform.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Runs argv on a new pseudo-terminal for `seconds`, draining its output, then
// sends SIGTERM; the child's CPU seconds (user + system).
double cpuOnTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& dir, int seconds) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return -1;
  if (pid == 0) {
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(127);
    for (const auto& kv : env) putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    char buf[4096];
    while (!stop.load()) {
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  kill(pid, SIGTERM);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  stop = true;
  close(master);
  drain.join();
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Latency {
  std::vector<double> ms;
};

Latency frameToLine(int frames) {
  std::vector<Clock::time_point> sent(static_cast<size_t>(frames));
  std::vector<Clock::time_point> seen(static_cast<size_t>(frames));
  std::mutex mu;
  httplib::Server server;
  server.set_tcp_nodelay(true);
  server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    auto i = std::make_shared<int>(-1);
    res.set_chunked_content_provider("application/x-ndjson", [&, i](size_t, httplib::DataSink& sink) {
      std::string line;
      if (*i < 0) {
        line = "{\"status\":\"building\"}\n";
      } else if (*i < frames) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        line = fmt::format("{{\"service\":\"web\",\"line\":\"L{:06d}\"}}\n", *i);
        std::lock_guard<std::mutex> l(mu);
        sent[static_cast<size_t>(*i)] = Clock::now();
      } else {
        line = "{\"end\":\"done\"}\n";
      }
      ++*i;
      if (!sink.write(line.data(), line.size())) return false;
      if (*i > frames) sink.done();
      return true;
    });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
  std::thread reader([&] {
    std::string buf;
    char chunk[4096];
    int next = 0;
    while (next < frames) {
      ssize_t n = read(master, chunk, sizeof chunk);
      if (n <= 0) break;
      const auto now = Clock::now();
      buf.append(chunk, static_cast<size_t>(n));
      for (;;) {
        const std::string want = fmt::format("web | L{:06d}", next);
        size_t at = buf.find(want);
        if (at == std::string::npos) break;
        seen[static_cast<size_t>(next)] = now;
        buf.erase(0, at + want.size());
        if (++next == frames) break;
      }
    }
  });
  {
    base::FdWriter out(slave);
    zv::deploy::progressView view(out, true);
    auto client = zvclient::client::Client::New("http://127.0.0.1:" + std::to_string(port), "bench-token");
    auto end = zv::deploy::followRejoining(base::Context(), view, client, "app", "rev", {}, {});
    if (!end.ok()) std::fprintf(stderr, "stream failed: %s\n", end.error().message().c_str());
    view.abandon();
  }
  reader.join();
  close(slave);
  close(master);
  server.stop();
  serving.join();
  Latency l;
  for (int i = 0; i < frames; ++i)
    l.ms.push_back(
        std::chrono::duration<double, std::milli>(seen[static_cast<size_t>(i)] - sent[static_cast<size_t>(i)])
            .count());
  std::sort(l.ms.begin(), l.ms.end());
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60, frames = 500;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--frames") == 0) frames = std::atoi(argv[i + 1]);
  }

  // 1. A quiet watch against sleep.
  devplatform::Options o;
  o.step = std::chrono::hours(1);  // the revision stays queued
  devplatform::Server platform(o);
  auto url = platform.Start();
  if (!url.ok()) {
    std::fprintf(stderr, "dev platform: %s\n", url.error().message().c_str());
    return 1;
  }
  fs::path dir = fs::temp_directory_path() / fmt::format("bench-watch-{}", getpid());
  fs::create_directories(dir / "web");
  std::ofstream(dir / "compose.yaml") << "services:\n  web:\n    build: ./web\n";
  std::ofstream(dir / "web" / "Dockerfile") << "FROM alpine:3.20\n";
  const std::vector<std::string> env = {"ZV_ENDPOINT=" + *url, "ZV_TOKEN=" + platform.Token(),
                                        "ZV_CONFIG_HOME=" + (dir / "cfg").string(), "TERM=xterm"};
  double ours =
      cpuOnTerminal({ZV_BINARY, "deploy", "--app", "web", "--deployment", "main"}, env, dir.string(), seconds);
  double ref = cpuOnTerminal({"/bin/sleep", std::to_string(seconds * 10)}, env, dir.string(), seconds);
  platform.Stop();
  fs::remove_all(dir);
  std::printf(
      "quiet watch, %d s on a terminal: zv %.3f s CPU (%.3f%% of one core), sleep %.3f s CPU, ratio %.1f\n",
      seconds, ours, 100 * ours / seconds, ref, ref > 0 ? ours / ref : 0.0);

  // 2. Frame-to-line latency.
  Latency l = frameToLine(frames);
  if (l.ms.empty()) return 1;
  auto at = [&](double q) {
    return l.ms[std::min(l.ms.size() - 1, static_cast<size_t>(q * static_cast<double>(l.ms.size())))];
  };
  std::printf(
      "frame to line on a terminal, %d frames: median %.3f ms, p99 %.3f ms, max %.3f ms (target < 5 ms)\n",
      frames, at(0.5), at(0.99), l.ms.back());
  return 0;
}
