// The progress and log streams: newline-delimited JSON written from
// httplib's chunked content provider, which blocks on the condition variable
// between frames and sends a ping after each quiet interval.
#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "tools/devplatform/records.h"
#include "tools/devplatform/server_impl.h"

namespace devplatform {

using nlohmann::json;

void Server::Impl::streamFault(const Fault& f, int& dropAfter, int& hangupAfter, int& silentAfter) {
  if (f.kind == "hangup") {
    hangupAfter = f.frames;
  } else if (f.kind == "silent") {
    silentAfter = f.frames;
  } else {
    dropAfter = f.frames;
  }
}

bool Server::Impl::holdSilent() {
  // Not a byte more, not even a ping, and no close: a half-open connection as
  // the client sees it. The server's stop ends it.
  waitForStop();
  return false;
}

void Server::Impl::progress(Call& c) {
  Application* found = nullptr;
  Revision* rev = nullptr;
  if (!callRevision(c, found, rev)) return;
  const std::string org = found->organization, app = found->slug, id = rev->id;
  c.lock.unlock();
  const httplib::Request& req = c.req;
  httplib::Response& res = c.res;
  struct Cursor {
    bool replayed = false;
    size_t next = 0;
    int written = 0;
    int dropAfter = -1;
    int hangupAfter = -1;
    int silentAfter = -1;
    bool done = false;
  };
  auto cur = std::make_shared<Cursor>();
  if (auto f = faults.take(req.method, req.path, true))
    streamFault(*f, cur->dropAfter, cur->hangupAfter, cur->silentAfter);
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider("application/x-ndjson",
                                   [this, cur, org, app, id](size_t, httplib::DataSink& sink) {
                                     std::vector<std::string> lines;
                                     {
                                       std::unique_lock lock(mu);
                                       if (cur->done) {
                                         sink.done();
                                         return true;
                                       }
                                       auto find = [&]() -> std::pair<Application*, Revision*> {
                                         Application* a = appIn(org, app);
                                         if (!a) return {nullptr, nullptr};
                                         return {a, findRevision(*a, id)};
                                       };
                                       auto [a, r] = find();
                                       if (!a || !r || stopping) return false;
                                       if (!cur->replayed) {
                                         // Whoever joins learns the current status first, then what follows.
                                         cur->replayed = true;
                                         cur->next = r->frames.size();
                                         if (TerminalStatus(r->status)) {
                                           if (r->failure) {
                                             Frame f;
                                             f.failure = r->failure;
                                             lines.push_back(FrameJSON(f).dump());
                                           }
                                           if (r->status == "running" && !r->endpoints.empty()) {
                                             Frame f;
                                             f.endpoints = r->endpoints;
                                             lines.push_back(FrameJSON(f).dump());
                                           }
                                         }
                                         Frame st;
                                         st.status = r->status;
                                         lines.push_back(FrameJSON(st).dump());
                                         if (TerminalStatus(r->status) && r->plan.empty()) {
                                           Frame end;
                                           end.end = endSentence(*a, *r);
                                           lines.push_back(FrameJSON(end).dump());
                                           cur->done = true;
                                         }
                                       } else {
                                         const size_t seen = cur->next;
                                         bool woke = cv.wait_for(lock, opts.ping, [&] {
                                           auto [a2, r2] = find();
                                           return stopping || !r2 || r2->frames.size() > seen;
                                         });
                                         std::tie(a, r) = find();
                                         if (stopping || !r) return false;
                                         if (!woke) {
                                           lines.push_back(R"({"ping":true})");
                                         } else {
                                           for (; cur->next < r->frames.size(); ++cur->next) {
                                             const Frame& f = r->frames[cur->next];
                                             lines.push_back(FrameJSON(f).dump());
                                             if (!f.end.empty()) {
                                               cur->done = true;
                                               ++cur->next;
                                               break;
                                             }
                                           }
                                         }
                                       }
                                     }
                                     for (const auto& l : lines) {
                                       if (cur->silentAfter >= 0 && cur->written >= cur->silentAfter)
                                         return holdSilent();  // injected silence, the connection kept open
                                       if (cur->dropAfter >= 0 && cur->written >= cur->dropAfter)
                                         return false;  // injected drop
                                       if (cur->hangupAfter >= 0 && cur->written >= cur->hangupAfter) {
                                         cur->done = true;  // injected clean end, without an end frame
                                         break;
                                       }
                                       std::string line = l + "\n";
                                       if (!sink.write(line.data(), line.size())) return false;
                                       ++cur->written;
                                     }
                                     if (cur->done) sink.done();
                                     return true;
                                   });
}

void Server::Impl::logs(Call& c) {
  Application* found = callApp(c);
  if (!found) return;
  const std::string org = found->organization, app = found->slug, svc = c.arg(1);
  c.lock.unlock();
  const httplib::Request& req = c.req;
  httplib::Response& res = c.res;
  int tail = 0;
  if (req.has_param("tail")) {
    try {
      tail = std::stoi(req.get_param_value("tail"));
    } catch (const std::exception&) {
      tail = -1;
    }
    if (tail < 0) return send(res, Refuse(400, "tail must be a whole number"));
  }
  {
    std::lock_guard lock(mu);
    Application* a = appIn(org, app);
    bool running = false;
    if (a)
      for (const auto& r : a->revisions)
        if (r.running && std::find(r.services.begin(), r.services.end(), svc) != r.services.end())
          running = true;
    if (!running)
      return send(res, Refuse(404, fmt::format("service {} is not running in application {}",
                                               base::quote(svc), base::quote(app))));
  }
  struct Cursor {
    bool started = false;
    int64_t line = 0;
    int written = 0;
    int dropAfter = -1;
    int hangupAfter = -1;
    int silentAfter = -1;
    int tail = 0;
    bool done = false;
  };
  auto cur = std::make_shared<Cursor>();
  cur->tail = std::min(tail, 500);
  if (auto f = faults.take(req.method, req.path, true))
    streamFault(*f, cur->dropAfter, cur->hangupAfter, cur->silentAfter);
  auto lineText = [svc](int64_t n) {
    static const char* const kPaths[] = {"/", "/health", "/api/items", "/login", "/static/app.js"};
    return fmt::format("{} {}[1]: GET {} 200 {}.{}ms", NowText(), svc, kPaths[n % 5], 1 + n % 7, n % 10);
  };
  res.set_chunked_content_provider(
      "application/x-ndjson", [this, cur, org, app, svc, lineText](size_t, httplib::DataSink& sink) {
        std::vector<std::string> lines;
        {
          std::unique_lock lock(mu);
          if (cur->done) {
            sink.done();
            return true;
          }
          auto stillRunning = [&] {
            Application* a = appIn(org, app);
            if (!a) return false;
            for (const auto& r : a->revisions)
              if (r.running && std::find(r.services.begin(), r.services.end(), svc) != r.services.end())
                return true;
            return false;
          };
          if (!cur->started) {
            cur->started = true;
            for (int i = 0; i < cur->tail; ++i) lines.push_back(json{{"line", lineText(cur->line++)}}.dump());
          } else {
            // A new line every step; when steps are slower than pings, only pings.
            const bool lineEachStep = opts.step <= opts.ping;
            auto period = lineEachStep ? std::max(opts.step, std::chrono::milliseconds(1)) : opts.ping;
            cv.wait_for(lock, period, [&] { return stopping || !stillRunning(); });
            if (stopping) return false;
            if (!stillRunning()) {
              lines.push_back(json{{"end", fmt::format("The {} service stopped.", svc)}}.dump());
              cur->done = true;
            } else if (!lineEachStep) {
              lines.push_back(R"({"ping":true})");
            } else {
              lines.push_back(json{{"line", lineText(cur->line++)}}.dump());
            }
          }
        }
        for (const auto& l : lines) {
          if (cur->silentAfter >= 0 && cur->written >= cur->silentAfter) return holdSilent();
          if (cur->dropAfter >= 0 && cur->written >= cur->dropAfter) return false;
          if (cur->hangupAfter >= 0 && cur->written >= cur->hangupAfter) {
            cur->done = true;  // injected clean end, without an end frame
            break;
          }
          std::string line = l + "\n";
          if (!sink.write(line.data(), line.size())) return false;
          ++cur->written;
        }
        if (cur->done) sink.done();
        return true;
      });
}

}  // namespace devplatform
