// Newline-delimited JSON streams: the progress and log feeds.
//
// The body is pulled line by line from the transport, so a callback that is
// slow holds the next read back, and a cancelled context ends the read at once
// (the transport wakes its wait on cancel).
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"
#include "zvclient/client/client.h"
#include "zvclient/client/internal.h"
#include "zvclient/client/json_internal.h"

namespace zvclient::client {

using base::Context;
using base::Error;
using base::Result;

namespace detail {

std::optional<std::string_view> LineScanner::next() {
  // A line's length leaves out its line feed and a carriage return before it.
  auto content = [](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  auto tooLong = [this] {
    err_ = base::errorf("stream line longer than {} bytes", kStreamMaxLine);
    return std::nullopt;
  };
  while (true) {
    if (const void* nl = std::memchr(buf_.data() + scanned_, '\n', buf_.size() - scanned_)) {
      size_t end = static_cast<const char*>(nl) - buf_.data();
      std::string_view line = content(std::string_view(buf_.data() + start_, end - start_));
      if (line.size() > kStreamMaxLine) return tooLong();
      start_ = scanned_ = end + 1;
      return line;
    }
    scanned_ = buf_.size();
    std::string_view pending = content(std::string_view(buf_.data() + start_, buf_.size() - start_));
    if (pending.size() > kStreamMaxLine) return tooLong();
    if (eof_) {
      if (start_ == buf_.size()) return std::nullopt;
      start_ = scanned_ = buf_.size();
      return pending;
    }
    // Drop consumed bytes before reading more.
    if (start_ > 0) {
      buf_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    size_t old = buf_.size();
    size_t room = std::max<size_t>(kStreamStartBuffer, buf_.capacity() - old);
    buf_.resize(old + room);
    auto got = resp_.read(buf_.data() + old, room);
    if (!got.ok()) {
      buf_.resize(old);
      err_ = got.error();
      return std::nullopt;
    }
    buf_.resize(old + *got);
    if (*got == 0) eof_ = true;
  }
}

std::optional<std::string> mendFrameText(std::string_view line) {
  auto hex4 = [&](size_t at, uint32_t& unit) {
    if (at + 4 > line.size()) return false;
    unit = 0;
    for (size_t k = at; k < at + 4; ++k) {
      const char c = line[k];
      const int v = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (v < 0) return false;
      unit = unit << 4 | static_cast<uint32_t>(v);
    }
    return true;
  };
  auto highSurrogate = [](uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; };
  auto lowSurrogate = [](uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; };
  std::string out;
  out.reserve(line.size() + 16);
  bool mended = false;
  for (size_t i = 0; i < line.size();) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c == '\\' && i + 1 < line.size()) {
      uint32_t unit = 0, next = 0;
      if (line[i + 1] != 'u' || !hex4(i + 2, unit)) {
        out.append(line.substr(i, 2));
        i += 2;
      } else if (highSurrogate(unit) && i + 7 < line.size() && line[i + 6] == '\\' && line[i + 7] == 'u' &&
                 hex4(i + 8, next) && lowSurrogate(next)) {
        out.append(line.substr(i, 12));
        i += 12;
      } else if (highSurrogate(unit) || lowSurrogate(unit)) {
        out += "\\ufffd";
        mended = true;
        i += 6;
      } else {
        out.append(line.substr(i, 6));
        i += 6;
      }
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    uint32_t rune = 0;
    if (size_t n = base::decodeRune(line, i, rune); n > 0) {
      out.append(line.substr(i, n));
      i += n;
      continue;
    }
    out += fmt::format("\\\\x{:02x}", c);
    mended = true;
    ++i;
  }
  if (!mended) return std::nullopt;
  return out;
}

namespace {
// The fast reader first; shapes it does not take go through the tree decoder.
template <class Frame>
bool decodeFrameAsIs(std::string_view line, Frame& out) {
  switch (decodeFrameFast(line, out)) {
    case FastDecode::Ok:
      return true;
    case FastDecode::Fail:
      return false;
    case FastDecode::Unsure:
      break;
  }
  out = Frame();
  return !decode(line, out);
}

// A line with invalid UTF-8 or a lone surrogate is shown mended rather than
// dropped without a trace.
template <class Frame>
bool decodeFrame(std::string_view line, Frame& out) {
  if (decodeFrameAsIs(line, out)) return true;
  auto mended = mendFrameText(line);
  if (!mended) return false;
  out = Frame();
  return decodeFrameAsIs(*mended, out);
}
}  // namespace

FrameAction progressLine(std::string_view line, ProgressFrame& out) {
  line = base::TrimSpace(line);
  if (line.empty()) return FrameAction::Skip;
  if (!decodeFrame(line, out)) return FrameAction::Skip;
  if (!out.End.empty()) return FrameAction::End;
  if (out.Ping) return FrameAction::Skip;
  if (out.Status.empty() && out.Line.empty() && !out.Failure && out.Endpoints.empty())
    return FrameAction::Skip;
  return FrameAction::Deliver;
}

FrameAction logLine(std::string_view line, LogFrame& out) {
  line = base::TrimSpace(line);
  if (line.empty()) return FrameAction::Skip;
  if (!decodeFrame(line, out)) return FrameAction::Skip;
  if (!out.End.empty()) return FrameAction::End;
  if (out.Ping || out.Line.empty()) return FrameAction::Skip;
  return FrameAction::Deliver;
}

namespace {
// Runs a stream to its end frame, its end of body, or a failure.
template <class Frame, class Handle, class Deliver>
Result<std::string> follow(const Context& ctx, base::http::Response& resp, Handle handle, Deliver deliver) {
  LineScanner scan(resp);
  Frame frame;
  while (auto line = scan.next()) {
    switch (handle(*line, frame)) {
      case FrameAction::Skip:
        break;
      case FrameAction::Deliver:
        deliver(frame);
        break;
      case FrameAction::End: {
        std::string end = std::move(frame.End);
        resp.close();
        return end;
      }
    }
  }
  resp.close();
  if (scan.err() && !ctx.done()) return scan.err();
  return std::string();
}
}  // namespace

}  // namespace detail

Result<std::optional<base::http::Response>> Client::openStream(const Context& ctx, const std::string& url,
                                                               std::chrono::milliseconds silence) const {
  base::http::Request req;
  req.url = url;
  // A half-open connection, or a server that accepted and never answers, would
  // otherwise be followed for ever.
  req.stallTimeout = silence;
  ZV_ASSIGN_OR_RETURN(std::string auth, detail::bearer(s_->token, url, s_->base));
  req.headers.set("Authorization", std::move(auth));
  req.headers.set("Accept", "application/x-ndjson");
  auto resp = streaming().Send(ctx, std::move(req));
  if (!resp.ok()) {
    // The caller learns of its own cancellation from its context.
    if (ctx.done()) return std::optional<base::http::Response>();
    return resp.error();
  }
  if (resp->status < 200 || resp->status > 299) return apiError(detail::errorFrom(*resp));
  return std::optional<base::http::Response>(std::move(*resp));
}

std::string ProgressOptions::query() const {
  std::vector<std::pair<std::string, std::string>> q;
  if (!OnInterrupt.empty()) q.emplace_back("onInterrupt", OnInterrupt);
  if (!Org.empty()) q.emplace_back("org", Org);
  if (!OnInterrupt.empty()) q.emplace_back("terminal", Terminal ? "1" : "0");
  return base::http::EncodeQuery(q);
}

Result<std::string> Client::FollowDeployment(const Context& ctx, const std::string& app,
                                             const std::string& revisionID, const ProgressCallback& onFrame,
                                             const ProgressOptions& opts) const {
  ZV_ASSIGN_OR_RETURN(std::string appSeg, PathSegment(app, "application name"));
  ZV_ASSIGN_OR_RETURN(std::string revSeg, PathSegment(revisionID, "revision id"));
  std::string url = BaseURL() + "/cli/applications/" + appSeg + "/deployments/" + revSeg + "/progress";
  if (std::string q = opts.query(); !q.empty()) url += "?" + q;
  ZV_ASSIGN_OR_RETURN(auto resp, openStream(ctx, url, opts.Silence));
  if (!resp) return std::string();
  return detail::follow<ProgressFrame>(ctx, *resp, detail::progressLine,
                                       [&](const ProgressFrame& f) { onFrame(f); });
}

Result<std::string> Client::FollowLogs(const Context& ctx, const std::string& app, const std::string& service,
                                       const LogCallback& onLine, const std::string& org, int tail,
                                       std::chrono::milliseconds silence) const {
  ZV_ASSIGN_OR_RETURN(std::string appSeg, PathSegment(app, "application name"));
  ZV_ASSIGN_OR_RETURN(std::string serviceSeg, PathSegment(service, "service name"));
  std::vector<std::pair<std::string, std::string>> q;
  if (!org.empty()) q.emplace_back("org", org);
  q.emplace_back("tail", std::to_string(tail));
  std::string url = BaseURL() + "/cli/applications/" + appSeg + "/services/" + serviceSeg + "/logs?" +
                    base::http::EncodeQuery(q);
  ZV_ASSIGN_OR_RETURN(auto resp, openStream(ctx, url, silence));
  if (!resp) return std::string();
  return detail::follow<LogFrame>(ctx, *resp, detail::logLine, [&](const LogFrame& f) { onLine(f.Line); });
}

}  // namespace zvclient::client
