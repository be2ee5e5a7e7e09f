// The libcurl transport.
//
// Every transfer runs on a multi handle of its own, driven by the calling
// thread: curl_multi_perform moves data, curl_multi_poll waits. A done-callback
// on the request's Context calls curl_multi_wakeup, so a cancel interrupts the
// wait at once instead of at the next timeout tick. Response bodies are pulled
// by the caller (Response::read), which is what lets a stream reader stop
// between two frames.
//
// Reuse: libcurl's shared connection cache is not safe across threads, so the
// share handle carries only the DNS cache and TLS sessions; connections live in
// the multi handles, which an idle pool hands out to one transfer at a time.
//
// Redirects are followed here rather than by libcurl so that credentials
// (Authorization, Cookie) are dropped whenever scheme, host or port change.
#include "base/http.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <curl/curl.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <openssl/x509.h>
#endif

#include "base/env.h"
#include "base/text.h"
#include "base/wait.h"
#ifdef _WIN32
#include "base/ring_win32.h"
#endif

namespace base::http {

namespace {

// The errno that libcurl's OS error stands for: Winsock numbers its own.
long errnoOf(long osErr) {
#ifdef _WIN32
  switch (osErr) {
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAEHOSTUNREACH:
      return EHOSTUNREACH;
    case WSAENETUNREACH:
      return ENETUNREACH;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAECONNRESET:
    case WSAECONNABORTED:
      return ECONNRESET;
    case WSAESHUTDOWN:
      return EPIPE;
    default:
      return osErr;
  }
#else
  return osErr;
#endif
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  std::string part(CURLUPart what, unsigned flags = 0) const {
    char* v = nullptr;
    if (curl_url_get(h, what, &v, flags) != CURLUE_OK || !v) return {};
    std::string s(v);
    curl_free(v);
    return s;
  }
};

}  // namespace

Result<Origin> ParseOrigin(const std::string& url) {
  CurlUrl u;
  if (!u.h) return newError("out of memory");
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return errorf("parse {}: {}", quote(Redacted(url)), curl_url_strerror(rc));
  Origin o{u.part(CURLUPART_SCHEME), u.part(CURLUPART_HOST), u.part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  auto lower = [](std::string& s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  };
  lower(o.scheme);
  lower(o.host);
  return o;
}

// ---- Headers ----

void Headers::set(std::string_view name, std::string value) {
  remove(name);
  add(name, std::move(value));
}

void Headers::add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalFold(f.first, name); });
}

std::string Headers::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (equalFold(f.first, name)) return f.second;
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return equalFold(f.first, name); });
}

// ---- Transport ----

struct Transport::Impl {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex poolMu;
  std::vector<CURLM*> idle;  // guarded by poolMu

  static constexpr size_t kMaxIdle = 8;

  CURLM* acquire() {
    {
      std::lock_guard lock(poolMu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }
  void release(CURLM* m) {
    if (!m) return;
    {
      std::lock_guard lock(poolMu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }
};

namespace {
void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
  static_cast<Transport::Impl*>(userp)->locks[static_cast<size_t>(data)].lock();
}
void unlockShare(CURL*, curl_lock_data data, void* userp) {
  static_cast<Transport::Impl*>(userp)->locks[static_cast<size_t>(data)].unlock();
}
}  // namespace

Transport::Transport() : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->share = curl_share_init();
  if (impl_->share) {
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, lockShare);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, unlockShare);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

Transport::~Transport() {
  for (CURLM* m : impl_->idle) curl_multi_cleanup(m);
  impl_->idle.clear();
  if (impl_->share) curl_share_cleanup(impl_->share);
}

void Transport::closeIdle() {
  std::vector<CURLM*> idle;
  {
    std::lock_guard lock(impl_->poolMu);
    idle.swap(impl_->idle);
  }
  for (CURLM* m : idle) curl_multi_cleanup(m);
}

std::shared_ptr<Transport> Transport::Default() {
  static std::shared_ptr<Transport> t = std::make_shared<Transport>();
  return t;
}

// ---- Transfer ----

class Transfer {
 public:
  Transfer(std::shared_ptr<Transport> transport, const Context& ctx)
      : transport_(std::move(transport)), ctx_(ctx) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { finish(); }

  // Sets the request up and adds it to a multi handle.
  [[nodiscard]] Error start(const Request& req, const std::string& url,
                            std::optional<Clock::time_point> limitAt);
  // Runs until the answer's header is complete; the failure is the bare cause.
  [[nodiscard]] Error awaitHeaders();
  [[nodiscard]] Result<size_t> read(char* buf, size_t n);
  // Removes the transfer and returns the multi handle to the pool.
  void finish();

  int status() const { return status_; }
  const Headers& headers() const { return headers_; }
  // Body bytes written to the connection so far.
  int64_t bodySent() const {
    curl_off_t n = 0;
    if (easy_ && curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &n) == CURLE_OK) return n;
    return 0;
  }
  std::string redirectURL() const {
    char* u = nullptr;
    if (easy_ && curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &u) == CURLE_OK && u) return u;
    return {};
  }

 private:
  static size_t onHeader(char* data, size_t size, size_t n, void* self);
  static size_t onWrite(char* data, size_t size, size_t n, void* self);
  static size_t onRead(char* data, size_t size, size_t n, void* self);

  // Drives the transfer once: perform, and wait when nothing is ready.
  [[nodiscard]] Error step(bool wantHeaders);
  Error causeOf(CURLcode rc) const;

  std::shared_ptr<Transport> transport_;
  Context ctx_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* slist_ = nullptr;
  curl_slist* connectTo_ = nullptr;
  bool added_ = false;
  Registration wake_;

  // Request body.
  Request req_;
  int64_t sent_ = 0;
  bool uploadPaused_ = false;
  Error bodyErr_;
  Error headerErr_;  // a header line over kMaxHeaderLine

  // Answer.
  bool headersDone_ = false;
  int status_ = 0;
  Headers headers_;
  std::string buf_;
  size_t bufPos_ = 0;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  std::string host_, port_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  // The stall clock: the last time a byte moved while the caller waited.
  Clock::time_point lastProgress_ = Clock::now();
};

size_t Transfer::onHeader(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  t->lastProgress_ = Clock::now();
  std::string_view line(data, size * n);
  if (line.size() > kMaxHeaderLine) {
    t->headerErr_ = ErrHeaderTooLong;
    return 0;  // aborts the transfer
  }
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) answer's fields are forgotten.
    t->headers_ = Headers();
    t->status_ = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      int v = 0;
      for (char c : code)
        if (c >= '0' && c <= '9') v = v * 10 + (c - '0');
      t->status_ = v;
    }
    return size * n;
  }
  std::string_view body = trim(line);
  if (body.empty()) {
    if (t->status_ >= 200) t->headersDone_ = true;
    return size * n;
  }
  size_t colon = body.find(':');
  if (colon != std::string_view::npos)
    t->headers_.add(trim(body.substr(0, colon)), std::string(trim(body.substr(colon + 1))));
  return size * n;
}

size_t Transfer::onWrite(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  t->lastProgress_ = Clock::now();
  t->headersDone_ = true;
  if (t->bufPos_ == t->buf_.size()) {
    t->buf_.clear();
    t->bufPos_ = 0;
  }
  t->buf_.append(data, size * n);
  return size * n;
}

size_t Transfer::onRead(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  Reader* r = t->req_.stream.reader;
  int64_t left = t->req_.stream.length - t->sent_;
  if (left <= 0) return 0;
  size_t cap = std::min<size_t>(size * n, static_cast<size_t>(left));
  if (int fd = r->fd(); fd >= 0) {
    if (!ReadyNow(fd)) {
      // Nothing to send yet: wait on the descriptor in step(), not here.
      t->uploadPaused_ = true;
      return CURL_READFUNC_PAUSE;
    }
  }
  auto got = r->read(data, cap);
  if (!got.ok()) {
    t->bodyErr_ = got.error();
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0) {
    t->bodyErr_ = errorf("request body ended after {} of {} bytes", t->sent_, t->req_.stream.length);
    return CURL_READFUNC_ABORT;
  }
  t->sent_ += static_cast<int64_t>(*got);
  t->lastProgress_ = Clock::now();
  return *got;
}

Error Transfer::start(const Request& req, const std::string& url, std::optional<Clock::time_point> limitAt) {
  req_ = req;
  multi_ = transport_->impl()->acquire();
  easy_ = curl_easy_init();
  if (!multi_ || !easy_) return newError("cannot create a transfer");

  if (auto o = ParseOrigin(url); o.ok()) {
    host_ = o->host;
    port_ = o->port;
  }

  auto set = [&](CURLoption opt, auto v) { return curl_easy_setopt(easy_, opt, v); };
  CURLcode rc = CURLE_OK;
  auto chk = [&](CURLcode c) {
    if (c != CURLE_OK && rc == CURLE_OK) rc = c;
  };
  chk(set(CURLOPT_URL, url.c_str()));
  chk(set(CURLOPT_PROTOCOLS_STR, "http,https"));
  chk(set(CURLOPT_NOSIGNAL, 1L));
  chk(set(CURLOPT_PATH_AS_IS, 1L));
  chk(set(CURLOPT_FOLLOWLOCATION, 0L));
  chk(set(CURLOPT_UNRESTRICTED_AUTH, 0L));
  chk(set(CURLOPT_SSL_VERIFYPEER, 1L));
  chk(set(CURLOPT_SSL_VERIFYHOST, 2L));
  chk(set(CURLOPT_TCP_KEEPALIVE, 1L));
  // A proxy's answer to CONNECT is not the answer to the request.
  chk(set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  chk(set(CURLOPT_BUFFERSIZE, 65536L));
  chk(set(CURLOPT_ERRORBUFFER, errbuf_));
  if (CURLSH* sh = transport_->impl()->share) chk(set(CURLOPT_SHARE, sh));
  // The library does not read the CA variables itself (only the curl tool does).
  if (std::string ca = Getenv("CURL_CA_BUNDLE"); !ca.empty())
    chk(set(CURLOPT_CAINFO, ca.c_str()));
  else if (std::string f = Getenv("SSL_CERT_FILE"); !f.empty())
    chk(set(CURLOPT_CAINFO, f.c_str()));
#ifndef _WIN32
  // Schannel takes a bundle file but no folder of certificates.
  if (std::string d = Getenv("SSL_CERT_DIR"); !d.empty()) chk(set(CURLOPT_CAPATH, d.c_str()));
#endif

  chk(set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader));
  chk(set(CURLOPT_HEADERDATA, this));
  chk(set(CURLOPT_WRITEFUNCTION, &Transfer::onWrite));
  chk(set(CURLOPT_WRITEDATA, this));

  const std::string& m = req_.method;
  bool withBody = req_.hasBody() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    chk(set(CURLOPT_NOBODY, 1L));
  } else if (!withBody) {
    chk(set(CURLOPT_HTTPGET, 1L));
    if (m != "GET") chk(set(CURLOPT_CUSTOMREQUEST, m.c_str()));
  } else {
    chk(set(CURLOPT_POST, 1L));
    if (req_.stream.reader) {
      chk(set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.stream.length)));
      chk(set(CURLOPT_READFUNCTION, &Transfer::onRead));
      chk(set(CURLOPT_READDATA, this));
    } else {
      chk(set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size())));
      chk(set(CURLOPT_POSTFIELDS, req_.body.data()));
    }
    if (m != "POST") chk(set(CURLOPT_CUSTOMREQUEST, m.c_str()));
  }

  // Header fields; libcurl's defaults that the caller did not ask for are
  // suppressed ("Name:" removes a field, "Name;" sends an empty one).
  auto append = [&](const std::string& line) {
    curl_slist* n = curl_slist_append(slist_, line.c_str());
    if (!n) return false;
    slist_ = n;
    return true;
  };
  bool ok = true;
  for (const auto& [name, value] : req_.headers.fields())
    ok = ok && append(value.empty() ? name + ";" : name + ": " + value);
  if (!req_.headers.has("Accept")) ok = ok && append("Accept:");
  if (withBody && !req_.headers.has("Content-Type")) ok = ok && append("Content-Type:");
  ok = ok && append("Expect:");
  ok = ok && append("Transfer-Encoding:");
  if (!ok) return newError("out of memory");
  chk(set(CURLOPT_HTTPHEADER, slist_));

  if (req_.stallTimeout.count() > 0)
    chk(set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req_.stallTimeout.count())));
  if (!req_.unixSocket.empty()) chk(set(CURLOPT_UNIX_SOCKET_PATH, req_.unixSocket.c_str()));
  if (!req_.connectTo.empty()) {
    connectTo_ = curl_slist_append(nullptr, ("::" + req_.connectTo).c_str());
    if (!connectTo_) return newError("out of memory");
    chk(set(CURLOPT_CONNECT_TO, connectTo_));
  }
  if (req_.noProxy) chk(set(CURLOPT_PROXY, ""));
  if (req_.freshConnection) chk(set(CURLOPT_FRESH_CONNECT, 1L));

  if (limitAt) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*limitAt - Clock::now()).count();
    chk(set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1))));
  }
  if (rc != CURLE_OK) return newError(curl_easy_strerror(rc));

  if (CURLMcode mc = curl_multi_add_handle(multi_, easy_); mc != CURLM_OK)
    return newError(curl_multi_strerror(mc));
  added_ = true;
  CURLM* multi = multi_;
  wake_ = ctx_.onDone([multi] { curl_multi_wakeup(multi); });
  return {};
}

void Transfer::finish() {
  wake_.reset();  // waits for a running wake-up before the handle goes away
  if (added_) {
    curl_multi_remove_handle(multi_, easy_);
    added_ = false;
  }
  if (easy_) {
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
  }
  if (slist_) {
    curl_slist_free_all(slist_);
    slist_ = nullptr;
  }
  if (connectTo_) {
    curl_slist_free_all(connectTo_);
    connectTo_ = nullptr;
  }
  if (multi_) {
    transport_->impl()->release(multi_);
    multi_ = nullptr;
  }
  if (!finished_) {
    finished_ = true;
    result_ = CURLE_OK;
  }
  buf_.clear();
  bufPos_ = 0;
}

Error Transfer::step(bool wantHeaders) {
  if (ctx_.done()) return ctx_.err();
  int running = 0;
  if (CURLMcode mc = curl_multi_perform(multi_, &running); mc != CURLM_OK)
    return newError(curl_multi_strerror(mc));
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
      finished_ = true;
      result_ = msg->data.result;
    }
  }
  if (finished_ || bufPos_ < buf_.size() || (wantHeaders && headersDone_)) return {};
  if (ctx_.done()) return ctx_.err();

  int timeoutMs = 1000;
  if (auto rem = ctx_.remaining()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*rem).count() + 1;
    timeoutMs = static_cast<int>(std::min<long long>(timeoutMs, ms));
  }
  if (req_.stallTimeout.count() > 0) {
    auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastProgress_);
    if (idle >= req_.stallTimeout)
      return makeError<TimeoutError>(fmt::format("no progress for {}", durationText(req_.stallTimeout)));
    timeoutMs = static_cast<int>(std::min<long long>(timeoutMs, (req_.stallTimeout - idle).count() + 1));
  }
#ifdef _WIN32
  // curl_waitfd takes only sockets here: a doorbell's ring wakes the poll
  // instead, and any other descriptor is looked at again after a short nap.
  std::optional<RingListener> rung;
  if (uploadPaused_) {
    CURLM* multi = multi_;
    rung.emplace([multi] { curl_multi_wakeup(multi); });
    timeoutMs = std::min(timeoutMs, 32);
    if (ReadyNow(req_.stream.reader->fd())) timeoutMs = 0;
  }
  if (CURLMcode mc = curl_multi_poll(multi_, nullptr, 0, timeoutMs, nullptr); mc != CURLM_OK)
    return newError(curl_multi_strerror(mc));
  rung.reset();
  if (uploadPaused_ && ReadyNow(req_.stream.reader->fd())) {
    uploadPaused_ = false;
    curl_easy_pause(easy_, CURLPAUSE_CONT);
  }
#else
  curl_waitfd extra{};
  unsigned nExtra = 0;
  if (uploadPaused_) {
    extra.fd = req_.stream.reader->fd();
    extra.events = CURL_WAIT_POLLIN;
    nExtra = 1;
  }
  if (CURLMcode mc = curl_multi_poll(multi_, nExtra ? &extra : nullptr, nExtra, timeoutMs, nullptr);
      mc != CURLM_OK)
    return newError(curl_multi_strerror(mc));
  if (uploadPaused_ && (extra.revents & (CURL_WAIT_POLLIN | CURL_WAIT_POLLPRI)) != 0) {
    uploadPaused_ = false;
    curl_easy_pause(easy_, CURLPAUSE_CONT);
  } else if (uploadPaused_ && nExtra) {
    // poll() reports a closed pipe as POLLHUP, which curl_waitfd cannot show.
    if (ReadyNow(extra.fd)) {
      uploadPaused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
  }
#endif
  if (ctx_.done()) return ctx_.err();
  return {};
}

Error Transfer::awaitHeaders() {
  lastProgress_ = Clock::now();
  while (!headersDone_ && !finished_) ZV_TRY(step(true));
  // A failure after the header belongs to the body and shows up on read.
  if (!headersDone_ && result_ != CURLE_OK) return causeOf(result_);
  headersDone_ = true;
  return {};
}

Result<size_t> Transfer::read(char* buf, size_t n) {
  // Only time spent waiting here counts towards a stall, not the caller's own work.
  lastProgress_ = Clock::now();
  while (true) {
    if (bufPos_ < buf_.size()) {
      size_t k = std::min(n, buf_.size() - bufPos_);
      std::memcpy(buf, buf_.data() + bufPos_, k);
      bufPos_ += k;
      return k;
    }
    if (finished_) {
      if (result_ != CURLE_OK) return causeOf(result_);
      return size_t{0};
    }
    if (Error e = step(false)) return e;
  }
}

Error Transfer::causeOf(CURLcode rc) const {
  if (bodyErr_) return bodyErr_;
  if (headerErr_) return headerErr_;
  if (ctx_.done()) return ctx_.err();
  long osErr = 0;
  if (easy_) curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osErr);
  osErr = errnoOf(osErr);
  std::string detail = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(rc));
  std::string addr = host_.find(':') != std::string::npos ? "[" + host_ + "]:" + port_ : host_ + ":" + port_;

  // Worded as the system call that failed: "dial tcp 127.0.0.1:1: connect: ...".
  auto sys = [&](const Error& sentinel, std::string_view net, std::string_view call) {
    return wrapped(fmt::format("{} {}: {}: {}", net, addr, call, sentinel.message()), sentinel);
  };
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return makeError<DNSError>(host_, "no such host");
    case CURLE_COULDNT_RESOLVE_PROXY:
      return makeError<DNSError>("proxy", detail);
    case CURLE_COULDNT_CONNECT:
      switch (osErr) {
        case ECONNREFUSED:
          return sys(ErrConnectionRefused, "dial tcp", "connect");
        case EHOSTUNREACH:
          return sys(ErrNoRouteToHost, "dial tcp", "connect");
        case ENETUNREACH:
          return sys(ErrNetworkUnreachable, "dial tcp", "connect");
        case ETIMEDOUT:
          return makeError<TimeoutError>(fmt::format("dial tcp {}: i/o timeout", addr));
        default:
          return newError(detail);
      }
    case CURLE_OPERATION_TIMEDOUT:
      return makeError<TimeoutError>(detail);
    case CURLE_PEER_FAILED_VERIFICATION: {
      std::string reason = detail;
#ifdef _WIN32
      if (std::string r = SchannelVerifyReason(detail, host_); !r.empty()) reason = r;
#else
      long vr = 0;
      if (easy_ && curl_easy_getinfo(easy_, CURLINFO_SSL_VERIFYRESULT, &vr) == CURLE_OK && vr != 0)
        reason = X509_verify_cert_error_string(vr);
#endif
      return makeError<CertificateError>(newError(reason));
    }
    case CURLE_OUT_OF_MEMORY:
      // Before the header is in, this is libcurl refusing a header line over
      // its limit (CURL_MAX_HTTP_HEADER), not a machine out of memory.
      if (!headersDone_) return ErrHeaderTooLong;
      return newError(detail);
    case CURLE_GOT_NOTHING:
      return ErrEOF;
    case CURLE_PARTIAL_FILE:
      return ErrUnexpectedEOF;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_SSL_CONNECT_ERROR:
#ifdef _WIN32
      // Schannel fails some verifications (an expired certificate) as a handshake error.
      if (rc == CURLE_SSL_CONNECT_ERROR)
        if (std::string r = SchannelVerifyReason(detail, host_); !r.empty())
          return makeError<CertificateError>(newError(r));
#endif
      if (osErr == ECONNRESET)
        return rc == CURLE_SEND_ERROR ? sys(ErrConnectionReset, "write tcp", "write")
                                      : sys(ErrConnectionReset, "read tcp", "read");
      if (osErr == EPIPE) return sys(ErrBrokenPipe, "write tcp", "write");
      if (rc == CURLE_SSL_CONNECT_ERROR && osErr == 0 &&
          detail.find("SSL_ERROR_SYSCALL") != std::string::npos)
        return ErrEOF;
      if (rc == CURLE_SSL_CONNECT_ERROR && detail.find("unexpected eof") != std::string::npos) return ErrEOF;
      return newError(detail);
    default:
      return newError(detail);
  }
}

// ---- Response ----

Response::Response() = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

Result<size_t> Response::read(char* buf, size_t n) {
  if (!transfer_ || n == 0) return size_t{0};
  return transfer_->read(buf, n);
}

Error Response::readAll(std::string& out, size_t limit) {
  char chunk[65536];
  size_t got = 0;
  while (got < limit) {
    auto r = read(chunk, std::min(sizeof chunk, limit - got));
    if (!r.ok()) return r.error();
    if (*r == 0) return {};
    out.append(chunk, *r);
    got += *r;
  }
  return {};
}

void Response::close() {
  if (transfer_) transfer_.reset();
}

// ---- Client ----

Client::Client() : transport_(Transport::Default()) {}

Client::Client(std::shared_ptr<Transport> transport, std::chrono::milliseconds timeout)
    : transport_(transport ? std::move(transport) : Transport::Default()), timeout_(timeout) {}

Result<Response> Client::Send(const Context& ctx, Request req) const {
  constexpr int kMaxRedirects = 10;
  std::optional<Clock::time_point> limitAt;
  if (timeout_.count() > 0) limitAt = Clock::now() + timeout_;
  std::string url = req.url;
  const std::string op = methodName(req.method);

  ZV_ASSIGN_OR_RETURN(Origin origin, ParseOrigin(url));
  ZV_TRY(CheckHeaders(req.headers));  // nothing is sent with a forged field
  for (int hop = 0;; ++hop) {
    if (origin.scheme != "http" && origin.scheme != "https")
      return makeError<TransportError>(op, url,
                                       errorf("unsupported protocol scheme {}", quote(origin.scheme)));
    if (ctx.done()) return makeError<TransportError>(op, url, ctx.err());
    auto t = std::make_unique<Transfer>(transport_, ctx);
    if (Error e = t->start(req, url, limitAt)) return makeError<TransportError>(op, url, e);
    if (Error e = t->awaitHeaders()) {
      auto failure = std::make_shared<TransportError>(op, url, e);
      failure->bodySent = t->bodySent();
      return Error(std::move(failure));
    }

    int st = t->status();
    bool redirect = st == 301 || st == 302 || st == 303 || st == 307 || st == 308;
    std::string next = redirect ? t->redirectURL() : std::string();
    if (!next.empty()) {
      bool keepMethod = st == 307 || st == 308;
      if (keepMethod && req.stream.reader) redirect = false;  // the body cannot be sent again
      if (redirect) {
        if (hop + 1 > kMaxRedirects)
          return makeError<TransportError>(op, next, newError("stopped after 10 redirects"));
        auto nextOrigin = ParseOrigin(next);
        if (!nextOrigin.ok()) return makeError<TransportError>(op, next, nextOrigin.error());
        if (req.checkRedirect)
          if (Error e = req.checkRedirect(next)) return makeError<TransportError>(op, next, e);
        if (!(*nextOrigin == origin)) {
          req.headers.remove("Authorization");
          req.headers.remove("Cookie");
        }
        if (!keepMethod && req.method != "GET" && req.method != "HEAD") {
          req.method = "GET";
          req.body.clear();
          req.sendBody = false;
          req.stream = {};
          req.headers.remove("Content-Type");
          req.headers.remove("Content-Length");
        }
        t.reset();
        url = next;
        origin = *nextOrigin;
        continue;
      }
    }
    Response resp;
    resp.status = st;
    resp.headers = t->headers();
    resp.url = url;
    resp.transfer_ = std::move(t);
    return resp;
  }
}

// ---- helpers ----

const Error ErrInvalidHeader = newError("invalid header field");

Error CheckHeaders(const Headers& h) {
  auto tokenChar = [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  for (const auto& [name, value] : h.fields()) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [&](char c) { return tokenChar(c); }))
      return wrapf(ErrInvalidHeader, "invalid header field name {}", quote(name));
    for (char ch : value) {
      auto c = static_cast<unsigned char>(ch);
      if ((c < 0x20 && c != '\t') || c == 0x7f)
        return wrapf(ErrInvalidHeader, "invalid header field value for {}", quote(name));
    }
  }
  return {};
}

Error checkURL(const std::string& url) { return ParseOrigin(url).error(); }

std::string methodName(std::string_view method) {
  std::string s(method);
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    s[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return s;
}

namespace {
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}
void appendPct(std::string& out, unsigned char c) {
  static const char* kHex = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}
}  // namespace

std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Sub-delimiters allowed inside a segment stay; "/", "?", ";" and "," do not.
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == '=' || c == ':' || c == '@')
      out += static_cast<char>(c);
    else
      appendPct(out, c);
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c))
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      appendPct(out, c);
  }
  return out;
}

std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::string out;
  for (const auto& [k, v] : kv) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

std::string StatusText(int status) {
  static constexpr std::pair<int, std::string_view> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons)
    if (code == status) return std::string(reason);
  return "";
}

}  // namespace base::http
