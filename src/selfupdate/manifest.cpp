#include "selfupdate/manifest.h"

#include <nlohmann/json.hpp>

#include "base/http.h"
#include "base/http_errors.h"
#include "base/text.h"
#include "selfupdate/source.h"

namespace zv::selfupdate {
namespace {

using Json = nlohmann::json;

const char* kindOf(const Json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return "null";
}

// Keeps the first type mismatch, worded as a JSON decoder words it.
struct Decoder {
  std::string first;

  void mismatch(const Json& v, std::string_view where, std::string_view want) {
    if (!first.empty()) return;
    first = fmt::format("json: cannot unmarshal {} into {} of type {}", kindOf(v), where, want);
  }
  void str(const Json& obj, const char* key, std::string_view type, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    if (it->is_string())
      out = it->get<std::string>();
    else
      mismatch(*it, fmt::format("{}.{}", type, key), "string");
  }
  void int64(const Json& obj, const char* key, std::string_view type, int64_t& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    if (it->is_number_integer() && (!it->is_number_unsigned() || it->get<uint64_t>() <= INT64_MAX))
      out = it->get<int64_t>();
    else
      mismatch(*it, fmt::format("{}.{}", type, key), "int64");
  }
};

// Parses text as JSON; failures worded as the decoder's.
base::Error parse(std::string_view text, Json& out) {
  if (base::TrimSpace(text).empty()) return base::newError("unexpected end of JSON input");
  try {
    out = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // "[json.exception.parse_error.101] parse error at ..." → "parse error at ..."
    std::string msg = e.what();
    if (size_t p = msg.find("] "); msg.starts_with("[json.exception") && p != std::string::npos)
      msg = msg.substr(p + 2);
    // The parser quotes the text it stopped in, which comes from the server.
    if (size_t p = msg.find("; last read: "); p != std::string::npos) msg.resize(p);
    return base::newError("invalid JSON: " + msg);
  }
  return {};
}

// The `error` member of a refusal, or "" when the body has none.
std::string errorAnswer(std::string_view body) {
  Json j;
  if (parse(body, j) || !j.is_object()) return {};
  auto it = j.find("error");
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

base::Error decodeManifest(std::string_view body, Manifest& out) {
  Json j;
  if (base::Error e = parse(body, j)) return e;
  if (j.is_null()) return {};
  Decoder d;
  if (!j.is_object())
    return base::newError(fmt::format("json: cannot unmarshal {} into a value of type Manifest", kindOf(j)));
  d.str(j, "channel", "Manifest", out.Channel);
  d.str(j, "version", "Manifest", out.Version);
  if (auto it = j.find("artifacts"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) {
      d.mismatch(*it, "Manifest.artifacts", "array");
    } else {
      for (const Json& e : *it) {
        Artifact a;
        if (e.is_object()) {
          d.str(e, "os", "Artifact", a.OS);
          d.str(e, "arch", "Artifact", a.Arch);
          d.str(e, "file", "Artifact", a.File);
          d.str(e, "sha256", "Artifact", a.SHA256);
          d.int64(e, "size", "Artifact", a.Size);
          d.str(e, "url", "Artifact", a.URL);
        } else if (!e.is_null()) {
          d.mismatch(e, "Manifest.artifacts", "Artifact");
        }
        out.Artifacts.push_back(std::move(a));
      }
    }
  }
  if (!d.first.empty()) return base::newError(d.first);
  return {};
}

std::string statusText(int status) {
  std::string reason = base::http::StatusText(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

base::Result<Manifest> fetchManifest(const base::Context& ctx, const base::http::Client& http,
                                     const std::string& endpoint, const std::string& channel) {
  std::string root = endpoint;
  while (!root.empty() && root.back() == '/') root.pop_back();
  const std::string shown = base::http::Redacted(endpoint);
  auto transportFailure = [&](const base::Error& cause) {
    return base::wrapf(cause, "asking {} what is on the {} channel: {}", shown, channel, cause.message());
  };

  base::http::Request req;
  req.url = root + "/install/" + channel + ".json";
  req.headers.set("Accept", "application/json");
  req.checkRedirect = checkUpdateURL;
  if (base::Error e = checkUpdateURL(req.url)) return transportFailure(e);
  auto resp = http.Send(ctx, std::move(req));
  if (!resp.ok()) return transportFailure(resp.error());

  std::string body;
  base::Error readErr = resp->readAll(body, kManifestLimit);
  resp->close();
  if (readErr) return base::wrapf(readErr, "reading the {} manifest: {}", channel, readErr.message());

  if (resp->status == 200) {
    Manifest m;
    if (base::Error e = decodeManifest(body, m))
      return base::wrapf(e, "the {} manifest is not JSON: {}", channel, e.message());
    if (m.Version.empty()) return base::errorf("the {} manifest names no version", channel);
    return m;
  }
  const std::string refusal = errorAnswer(body);
  if (refusal.empty())
    return base::errorf("{} has no {} channel manifest ({})", shown, channel, statusText(resp->status));
  return base::errorf("{} ({})", base::EscapeControls(refusal), statusText(resp->status));
}

std::optional<Artifact> For(const Manifest& manifest, std::string_view os, std::string_view arch) {
  for (const Artifact& a : manifest.Artifacts)
    if (a.OS == os && a.Arch == arch) return a;
  return std::nullopt;
}

}  // namespace zv::selfupdate
