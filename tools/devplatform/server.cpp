// The dev platform's listener and dispatch. httplib matches handlers on the
// decoded path, so every request goes to one handler that looks its route up
// in the route table on the raw target (routes.cpp); a route it does not know
// answers 404 without an `error` member, as a platform that lacks the
// operation does. Streams block inside httplib's content provider, so the
// thread pool is sized for many of them at once.
#include <algorithm>

#include <fmt/format.h>

#include "base/connection.h"
#include "base/fs.h"
#include "base/text.h"
#include "tools/devplatform/routes.h"
#include "tools/devplatform/server_impl.h"

namespace devplatform {

using nlohmann::json;

namespace {

constexpr int kStreamThreads = 64;
constexpr size_t kRequestLog = 1000;
constexpr const char* kNoQueryMark = "X-Devplatform-No-Query";
constexpr const char* kHostileMark = "X-Devplatform-Hostile";

// Closes the connection a request came on before anything is written (httplib
// owns the socket).
void shutdownConnection(const httplib::Request& req) {
  base::ShutdownConnection(req.local_port, req.remote_port);
}

// A request without Content-Length or chunked coding has no body (RFC 9112
// 6.3); reading one would wait until the client gives up.
bool hasBody(const httplib::Request& req) {
  return req.has_header("Content-Length") ||
         req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
}

// Reads the whole body; a multipart one must go through the two-callback form.
std::string readBody(const httplib::Request& req, const httplib::ContentReader& reader) {
  std::string body;
  auto append = [&](const char* data, size_t len) {
    body.append(data, len);
    return true;
  };
  if (req.is_multipart_form_data())
    reader([](const httplib::MultipartFormData&) { return true; }, append);
  else
    reader(append);
  return body;
}

}  // namespace

SteadyMs SteadyNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Refusal Refuse(int status, const std::string& message, json extra) {
  extra["error"] = message;
  return {status, extra};
}

bool ValidSlug(const std::string& s) {
  if (s.empty() || s.size() > 63) return false;
  if (s.front() == '-' || s.back() == '-') return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::string StringMember(const json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

std::optional<json> Call::jsonObject() const {
  json j = json::parse(body.empty() ? std::string("{}") : body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

void Server::Impl::save() {
  if (opts.statePath.empty()) return;
  // A failed save is not fatal to the request; the next mutation retries.
  (void)SaveState(state, opts.statePath);
}

void Server::Impl::wait(std::chrono::milliseconds d) {
  std::unique_lock lock(mu);
  cv.wait_for(lock, d, [&] { return stopping; });
}

void Server::Impl::waitForStop() {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return stopping; });
}

void Server::Impl::send(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void Server::Impl::dispatch(const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader* reader) {
  if (reader && !hasBody(req)) reader = nullptr;
  std::vector<std::string> args;
  const Route* route = FindRoute(req.method, req.target, args);
  Call call{req, res, std::move(args), {}, nullptr, nullptr, {}};
  call.noQuery = res.has_header(kNoQueryMark);
  res.headers.erase(kNoQueryMark);
  call.hostile = res.has_header(kHostileMark);
  res.headers.erase(kHostileMark);
  // The body is read to its end in every case, so the connection stays in step.
  const bool streams = route && route->streamsBody;
  if (!streams) call.body = reader ? readBody(req, *reader) : req.body;
  if (route == nullptr) {
    // What a platform without the operation answers: no `error` to explain it.
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  if (streams) call.reader = reader;
  if (route->access == Access::token) {
    call.lock = std::unique_lock(mu);
    if (auto r = authorize(req, call.token)) {
      call.lock.unlock();
      if (streams && reader) (void)readBody(req, *reader);
      return send(res, r);
    }
  }
  (this->*route->handler)(call);
}

void Server::Impl::record(const httplib::Request& req, const std::string& fault) {
  RecordedRequest r;
  r.method = req.method;
  r.target = req.target;
  r.accept = req.get_header_value("Accept");
  r.contentType = req.get_header_value("Content-Type");
  r.contentLength = req.get_header_value("Content-Length");
  r.fault = fault;
  const std::string h = req.get_header_value("Authorization");
  std::lock_guard lock(mu);
  if (h.rfind("Bearer ", 0) == 0)
    if (const devplatform::Token* t = state.tokenByHash(Sha256Hex(h.substr(7)))) r.tokenLabel = t->label;
  if (requests.size() >= kRequestLog) requests.erase(requests.begin());
  requests.push_back(std::move(r));
}

bool Server::Impl::reusedConnection(const httplib::Request& req) {
  std::lock_guard lock(mu);
  if (peers.size() > 100000) peers.clear();
  return !peers.emplace(req.remote_addr, req.remote_port).second;
}

httplib::Server::HandlerResponse Server::Impl::preRoute(const httplib::Request& req, httplib::Response& res) {
  using HR = httplib::Server::HandlerResponse;
  if (req.path.rfind("/_admin", 0) == 0) return HR::Unhandled;
  const bool reused = reusedConnection(req);
  const bool api = req.path.rfind("/cli", 0) == 0 || req.path.rfind("/applications/", 0) == 0;
  if (api) res.set_header("X-Zv-Contract-Version", opts.contractVersion);
  auto f = faults.take(req.method, req.path, false);
  // An idle close meets only a request on a connection that carried one before.
  if (f && f->kind == "idleclose" && !reused) f.reset();
  record(req, f ? f->kind : "");
  if (!f) return HR::Unhandled;
  res.set_header("Connection", "close");
  if (f->kind == "noquery") {
    // Handled by the route, which is told through a mark that dispatch removes.
    res.set_header(kNoQueryMark, "1");
    return HR::Unhandled;
  }
  if (f->kind == "hostile") {
    res.set_header(kHostileMark, "1");
    return HR::Unhandled;
  }
  if (f->kind == "delay") {
    wait(std::chrono::milliseconds(f->delayMs));
    return HR::Unhandled;
  }
  if (f->kind == "mute") {
    // Accepted and read, never answered: the client hears nothing until the server stops.
    waitForStop();
    shutdownConnection(req);
    res.status = 500;
    return HR::Handled;
  }
  if (f->kind == "unavailable") {
    if (f->retryAfter > 0) res.set_header("Retry-After", std::to_string(f->retryAfter));
    send(res, 503, {{"error", "the platform is busy right now"}});
  } else if (f->kind == "old") {
    // An older platform knows nothing of the route and says so in plain text.
    res.headers.erase("X-Zv-Contract-Version");
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
  } else if (f->kind == "close" || f->kind == "idleclose") {
    shutdownConnection(req);
    res.status = 500;
  } else if (f->kind == "redirect") {
    // The same server under its other loopback name: another origin.
    std::string other = base;
    if (size_t at = other.find("://127.0.0.1"); at != std::string::npos) {
      other.replace(at + 3, 9, "localhost");
    } else if (size_t at2 = other.find("://localhost"); at2 != std::string::npos) {
      other.replace(at2 + 3, 9, "127.0.0.1");
    }
    res.status = 307;
    res.set_header("Location", other + req.target);
  } else if (f->kind == "malformed") {
    res.status = 200;
    res.set_content("{\"id\": \"rev_, \"status\": <html>", "application/json");
  } else if (f->kind == "oversized") {
    res.status = 200;
    res.set_content("{\"padding\":\"" + std::string((2 << 20), 'x') + "\"}", "application/json");
  }
  return HR::Handled;
}

// ---- Server ----

base::Result<Release> ParseRelease(const std::string& spec) {
  // CHANNEL:VERSION:OS/ARCH:PATH; the path may itself hold colons.
  size_t a = spec.find(':');
  size_t b = a == std::string::npos ? a : spec.find(':', a + 1);
  size_t c = b == std::string::npos ? b : spec.find(':', b + 1);
  if (c == std::string::npos)
    return base::errorf("release {}: expected CHANNEL:VERSION:OS/ARCH:PATH", base::quote(spec));
  Release r;
  r.channel = spec.substr(0, a);
  r.version = spec.substr(a + 1, b - a - 1);
  std::string platform = spec.substr(b + 1, c - b - 1);
  r.path = spec.substr(c + 1);
  size_t slash = platform.find('/');
  if (slash == std::string::npos || r.channel.empty() || r.version.empty() || r.path.empty())
    return base::errorf("release {}: expected CHANNEL:VERSION:OS/ARCH:PATH", base::quote(spec));
  r.os = platform.substr(0, slash);
  r.arch = platform.substr(slash + 1);
  return r;
}

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() { Stop(); }

base::Result<std::string> Server::Start() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.started) return base::newError("the dev platform is already started");
  }
  // Releases: hash each file once, at start.
  std::vector<ReleaseFile> releases;
  for (const auto& r : s.opts.releases) {
    auto data = base::readFile(r.path);
    if (!data.ok()) return base::wrap(fmt::format("release {}", base::quote(r.path)), data.error());
    ReleaseFile f;
    f.release = r;
    f.file = r.path.substr(r.path.find_last_of('/') + 1);
    f.sha256 = Sha256Hex(*data);
    f.size = static_cast<int64_t>(data->size());
    releases.push_back(f);
  }
  std::string token = s.opts.seedToken.empty() ? "zvt_" + RandomHex(20) : s.opts.seedToken;
  State st;
  if (!s.opts.statePath.empty()) {
    auto loaded = LoadState(s.opts.statePath);
    if (!loaded.ok()) return loaded.error();
    if (*loaded) {
      st = std::move(**loaded);
      // The seeded token's text is not saved; it is set anew at each start.
      bool found = false;
      for (auto& t : st.tokens) {
        if (t.id != "tok_seed") continue;
        found = true;
        t.hash = Sha256Hex(token);
        t.preview = token.substr(token.size() >= 4 ? token.size() - 4 : 0);
        t.revokedAt.reset();
      }
      if (!found) {
        devplatform::Token t;
        t.id = "tok_seed";
        t.label = "devplatform";
        t.hash = Sha256Hex(token);
        t.preview = token.substr(token.size() >= 4 ? token.size() - 4 : 0);
        t.createdAt = NowText();
        st.tokens.push_back(t);
      }
    } else {
      st = Seed(token);
    }
  } else {
    st = Seed(token);
  }

  s.http.new_task_queue = [] { return new httplib::ThreadPool(kStreamThreads); };
  s.http.set_keep_alive_timeout(5);
  s.http.set_read_timeout(30);
  s.http.set_write_timeout(30);
  s.http.set_pre_routing_handler(
      [&s](const httplib::Request& q, httplib::Response& r) { return s.preRoute(q, r); });
  s.http.set_exception_handler([&s](const httplib::Request&, httplib::Response& r, std::exception_ptr ep) {
    std::string what = "internal error";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    s.send(r, 500, {{"error", "the dev platform failed: " + what}});
  });
  // GET and DELETE bodies, if any, are read by httplib; the others are read
  // (or streamed, for the upload) by the route.
  auto plain = [&s](const httplib::Request& q, httplib::Response& r) { s.dispatch(q, r, nullptr); };
  auto withBody = [&s](const httplib::Request& q, httplib::Response& r,
                       const httplib::ContentReader& reader) { s.dispatch(q, r, &reader); };
  s.http.Get(".*", plain);
  s.http.Delete(".*", plain);
  s.http.Post(".*", withBody);
  s.http.Patch(".*", withBody);
  s.http.Put(".*", withBody);

  // Without it, a kept-alive connection waits out the peer's delayed ACK on
  // every answer whose header and body go out in separate writes.
  s.http.set_tcp_nodelay(true);
  int port = s.opts.port;
  if (port == 0) {
    port = s.http.bind_to_any_port(s.opts.host);
    if (port < 0) return base::errorf("listen on {}: cannot bind", s.opts.host);
  } else if (!s.http.bind_to_port(s.opts.host, port)) {
    return base::errorf("listen on {}:{}: cannot bind", s.opts.host, port);
  }
  const std::string hostText =
      s.opts.host.find(':') != std::string::npos ? "[" + s.opts.host + "]" : s.opts.host;
  {
    std::lock_guard lock(s.mu);
    s.state = std::move(st);
    s.seedToken = token;
    s.releases = std::move(releases);
    s.base = fmt::format("http://{}:{}", hostText, port);
    s.started = true;
    for (const auto& f : s.opts.faults) s.faults.add(f);
    s.save();
  }
  s.listener = std::thread([&s] { s.http.listen_after_bind(); });
  // httplib's stop() is lost when it comes before the accept loop runs.
  for (int i = 0; i < 5000 && !s.http.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  s.simulator = std::thread([&s] { s.simulate(); });
  return s.base;
}

void Server::Stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (!s.started || s.stopping) return;
    s.stopping = true;
  }
  s.cv.notify_all();
  s.http.stop();
  if (s.listener.joinable()) s.listener.join();
  if (s.simulator.joinable()) s.simulator.join();
  std::lock_guard lock(s.mu);
  s.save();
}

std::string Server::URL() const {
  std::lock_guard lock(impl_->mu);
  return impl_->base;
}

std::string Server::Token() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seedToken;
}

void Server::AddFault(Fault fault) { impl_->faults.add(std::move(fault)); }
void Server::ClearFaults() { impl_->faults.clear(); }

base::Status Server::DecideDevice(const std::string& userCode, bool approve) {
  std::lock_guard lock(impl_->mu);
  std::string err = impl_->decideDevice(userCode, approve);
  if (!err.empty()) return base::newError(err);
  return {};
}

void Server::SetOutcome(const std::string& failAt) {
  std::lock_guard lock(impl_->mu);
  impl_->failAt = failAt;
}

base::Status Server::SetBalance(const std::string& org, long long cents) {
  std::lock_guard lock(impl_->mu);
  Organization* o = impl_->state.org(org);
  if (!o) return base::errorf("organization {} not found", base::quote(org));
  o->balanceCents = cents;
  impl_->save();
  return {};
}

std::vector<RecordedRequest> Server::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

void Server::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

}  // namespace devplatform
