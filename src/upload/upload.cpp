// The upload streams a body that can run to gigabytes, so it is written twice
// and never held: once into a counting sink to learn the exact Content-Length
// (files counted by their size, not read), then, on a writer thread, into an
// in-memory pipe that the HTTP transfer drains as it sends. The pipe hands
// each piece over synchronously, so the progress the writer reports is what
// the transport has taken. Whatever ends the request (answer, transport
// failure, cancellation) closes the pipe's reading end before the writer
// thread is joined, which fails a write still waiting there and lets the
// thread finish.
//
// The body cannot be rewound, so it goes on a connection of its own (a pooled
// one may have been closed by the server for idleness just as the request
// arrives), and when a connection fails before any answer with the body not
// yet sent whole, the whole body is produced and sent once more.
#include "upload/upload.h"

#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include <openssl/rand.h>

#include "base/http.h"
#include "base/http_errors.h"
#include "upload/pipe.h"

namespace zv::upload {

namespace {

constexpr size_t kAnswerMax = 1 << 20;
constexpr size_t kBoundaryBytes = 30;

// Runs the body producer on its own thread into the pipe; on destruction closes
// the reading end, so a writer blocked there fails, and joins the thread.
class writerTask {
 public:
  template <class F>
  writerTask(Pipe& pipe, F produce)
      : pipe_(pipe), thread_([this, produce = std::move(produce)] { pipe_.closeWrite(produce().error()); }) {}
  ~writerTask() { pipe_.closeRead(); }
  writerTask(const writerTask&) = delete;
  writerTask& operator=(const writerTask&) = delete;

 private:
  Pipe& pipe_;
  std::jthread thread_;  // last: starts after pipe_ is set, joined before it goes
};

// The platform's answer to the upload: the queued revision, or the refusal.
base::Result<Deployment> answerOf(const base::Context& ctx, base::http::Response resp) {
  std::string answer;
  // A cut body is judged by what arrived; a cancelled or timed-out read is that failure.
  ZV_TRY(zvclient::client::ReadAnswer(ctx, resp, "POST", answer, kAnswerMax));

  if (resp.status >= 200 && resp.status <= 299) {
    auto d = decodeDeployment(answer);
    if (!d.ok()) return base::wrap("decode deployment response", d.error());
    return std::move(d).value();
  }
  return base::wrap("bundle upload failed",
                    zvclient::client::apiError(zvclient::client::APIErrorFrom(resp.status, answer)));
}

// A connection that failed before any answer, with the body not yet written
// whole, cannot have produced a revision: such an upload is sent once more.
// (A server closing an idle connection just as the request arrives does this.)
bool resendable(const base::Context& ctx, const base::Error& err, int64_t length) {
  namespace http = base::http;
  const auto* failure = base::as<http::TransportError>(err);
  if (failure == nullptr || ctx.done() || failure->bodySent >= length) return false;
  return base::is(err, http::ErrConnectionReset) || base::is(err, http::ErrBrokenPipe) ||
         base::is(err, http::ErrEOF) || base::is(err, http::ErrUnexpectedEOF);
}

// A packed archive's part: streamed from its file when it was too large for memory.
base::Status writeArchive(MultipartWriter& mw, const std::string& name, const std::string& filename,
                          const bundle::SharedBytes& archive) {
  if (archive.inFile()) return writeFilePart(mw, name, filename, "application/gzip", archive.filePath());
  return writeField(mw, name, filename, "application/gzip", archive.view());
}

}  // namespace

base::Result<std::string> newBoundary() {
  unsigned char raw[kBoundaryBytes];
  if (RAND_bytes(raw, sizeof raw) != 1)
    return base::newError("draw multipart boundary: no random bytes available");
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof raw);
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

base::Status writeBody(base::Writer& w, const std::string& boundary, std::string_view manifestJSON,
                       const bundle::Bundle& b, const std::vector<ForwardedImage>& images) {
  MultipartWriter mw(w, boundary);
  ZV_TRY(writeField(mw, "manifest", "manifest.json", "application/json", manifestJSON));
  ZV_TRY(writeField(mw, "compose", "compose.yaml", "text/yaml", b.ComposeYAML));

  // A secret a service both builds with and mounts travels once.
  std::set<std::pair<std::string_view, std::string_view>> buildSecrets;
  for (const auto& c : b.Contexts)
    for (const auto& s : c.Secrets) buildSecrets.emplace(c.Service, s.ID);

  for (const auto& c : b.Contexts) {
    ZV_TRY(writeArchive(mw, "context:" + c.Service, c.Service + ".tar.gz", c.TarGz));
    for (const auto& a : c.AdditionalContexts) {
      if (!a.Uploaded()) continue;
      const std::string name = "additional-context:" + c.Service + ":" + a.Name;
      if (a.Kind == "image")
        ZV_TRY(writeFilePart(mw, name, a.SHA256 + ".tar.gz", "application/gzip", a.ImagePath));
      else
        ZV_TRY(writeArchive(mw, name, a.Name + ".tar.gz", a.TarGz));
    }
    for (const auto& s : c.Secrets)
      ZV_TRY(writeField(mw, "secret:" + c.Service + ":" + s.ID, s.ID, "application/octet-stream", s.Value));
  }
  for (const auto& s : b.MountSecrets) {
    if (buildSecrets.count({s.Service, s.ID})) continue;
    ZV_TRY(writeField(mw, "secret:" + s.Service + ":" + s.ID, s.ID, "application/octet-stream", s.Value));
  }

  // Services forwarding the same image share one archive part.
  std::set<std::string_view> sent;
  for (const auto& img : images) {
    if (!sent.insert(img.ContextSHA256).second) continue;
    ZV_TRY(writeFilePart(mw, "image:" + img.ContextSHA256, img.ContextSHA256 + ".tar.gz", "application/gzip",
                         img.TarGzPath));
  }
  return mw.close();
}

base::Result<Deployment> Bundle(const base::Context& ctx, const zvclient::client::Client& client,
                                const std::string& app, const std::string& deployment, const std::string& org,
                                const bundle::Bundle& b, const std::vector<ForwardedImage>& images,
                                bool force, const ProgressFunc& progress) {
  namespace http = base::http;
  if (app.empty()) return base::newError("application slug is required");

  ZV_ASSIGN_OR_RETURN(const std::string manifestJSON,
                      encodeManifest(newManifest(b, images, deployment, force)));
  ZV_ASSIGN_OR_RETURN(const std::string boundary, newBoundary());

  // Measuring pass: nothing is sent yet, so an unreadable archive fails here.
  discard sink;
  counter measure(&sink, 0, {});
  ZV_TRY(writeBody(measure, boundary, manifestJSON, b, images));
  const int64_t length = measure.n;

  ZV_ASSIGN_OR_RETURN(std::string appSegment, zvclient::client::PathSegment(app, "application name"));
  std::string path = "/applications/" + appSegment + "/bundle";
  if (!org.empty()) path += "?org=" + http::QueryEscape(org);

  for (int attempt = 1;; ++attempt) {
    ZV_ASSIGN_OR_RETURN(std::unique_ptr<Pipe> pipe, Pipe::Make());
    writerTask writer(*pipe, [&]() -> base::Status {
      counter out(&pipe->writer(), length, progress);
      return writeBody(out, boundary, manifestJSON, b, images);
    });
    ZV_ASSIGN_OR_RETURN(http::Request req, client.NewRequest("POST", path));
    req.stream = {&pipe->reader(), length};
    req.freshConnection = true;
    req.headers.set("Content-Type", "multipart/form-data; boundary=" + boundary);
    req.headers.set("Content-Length", std::to_string(length));

    auto sent = client.HTTPClient().Send(ctx, std::move(req));
    if (!sent.ok()) {
      if (attempt == 1 && resendable(ctx, sent.error(), length)) continue;
      return sent.error();
    }
    return answerOf(ctx, std::move(sent).value());
  }
}

}  // namespace zv::upload
