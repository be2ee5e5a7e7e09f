// Frames per second through FollowDeployment from a loopback server sending
// one million small frames, against `curl -sN ... | wc -l` on the same stream.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "zvclient/client/client.h"

using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const long frames = argc > 1 ? std::atol(argv[1]) : 1000000;
  std::string body;
  body.reserve(static_cast<size_t>(frames) * 48);
  for (long i = 0; i < frames; ++i) body += fmt::format("{{\"service\":\"api\",\"line\":\"step {:07d}\"}}\n", i);
  body += "{\"end\":\"done\"}\n";

  httplib::Server server;
  server.set_tcp_nodelay(true);
  server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/x-ndjson", [&](size_t offset, httplib::DataSink& sink) {
      if (offset >= body.size()) {
        sink.done();
        return true;
      }
      size_t n = std::min<size_t>(256 * 1024, body.size() - offset);
      return sink.write(body.data() + offset, n);
    });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::string base = "http://127.0.0.1:" + std::to_string(port);

  auto client = zvclient::client::Client::New(base, "bench-token");
  long got = 0;
  auto start = Clock::now();
  auto end = client.FollowDeployment(
      base::Context(), "app", "rev", [&](const zvclient::client::ProgressFrame&) { ++got; }, {});
  double ours = std::chrono::duration<double>(Clock::now() - start).count();
  if (!end.ok() || *end != "done" || got != frames) {
    std::fprintf(stderr, "stream failed: got %ld frames, %s\n", got, end.ok() ? end->c_str() : end.error().message().c_str());
    server.stop();
    t.join();
    return 1;
  }

  // The transport alone: the same stream read and split into lines, no JSON.
  long lines = 0;
  start = Clock::now();
  {
    base::http::Request req;
    req.url = base + "/cli/applications/app/deployments/rev/progress";
    auto resp = client.HTTPClient().Send(base::Context(), req);
    if (!resp.ok()) return 1;
    static char buf[1 << 16];
    while (true) {
      auto n = resp->read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      for (size_t i = 0; i < *n; ++i) lines += buf[i] == '\n';
    }
  }
  double raw = std::chrono::duration<double>(Clock::now() - start).count();

  std::string cmd = "curl -sN -H 'Accept: application/x-ndjson' '" + base +
                    "/cli/applications/app/deployments/rev/progress' | wc -l > /dev/null";
  start = Clock::now();
  int rc = std::system(cmd.c_str());
  double ref = std::chrono::duration<double>(Clock::now() - start).count();
  server.stop();
  t.join();
  if (rc != 0) {
    std::fprintf(stderr, "curl failed\n");
    return 1;
  }
  std::printf("frames:              %ld (%.1f MB)\n", frames, body.size() / 1e6);
  std::printf("FollowDeployment:    %.3f s  %.0f frames/s\n", ours, frames / ours);
  std::printf("transport, no JSON:  %.3f s  %.0f lines/s (%ld lines)\n", raw, lines / raw, lines);
  std::printf("curl -N | wc -l:     %.3f s  %.0f lines/s\n", ref, (frames + 1) / ref);
  std::printf("ratio (ours/curl):   %.2fx the time\n", ours / ref);
  return 0;
}
