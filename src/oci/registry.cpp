// Registry access.
//
// The first request decides the scheme: HTTPS, or for a loopback registry plain
// HTTP when the HTTPS attempt failed for a reason other than the certificate
// (a registry that does not speak TLS); both attempts share one stall budget,
// and the request fails with what ended the last of them. A 401 names how to
// authenticate: Basic takes the stored login; Bearer sends the login (or
// identity token) to the realm, which answers with a token for the pull scope.
// That token is kept for this registry's host only, and the transport drops
// the Authorization field on a redirect to any other origin (blob storage), so
// it reaches no one else.
#include "oci/registry.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/fs.h"
#include "base/host.h"
#include "base/text.h"
#include "oci/digest.h"

namespace zv::oci {

namespace http = base::http;

bool IsIndexMediaType(std::string_view mediaType) {
  return mediaType == kOCIIndex || mediaType == kDockerList;
}
bool IsImageMediaType(std::string_view mediaType) {
  return mediaType == kOCIManifest || mediaType == kDockerManifest;
}

namespace {

constexpr size_t kTokenLimit = 1 << 20;
constexpr size_t kErrorBodyLimit = 64 << 10;
constexpr size_t kBlobBuffer = 1 << 20;

std::string acceptList() {
  return fmt::format("{}, {}, {}, {}", kOCIIndex, kDockerList, kOCIManifest, kDockerManifest);
}

std::string bareMediaType(std::string_view contentType) {
  contentType = contentType.substr(0, contentType.find(';'));
  return std::string(base::TrimSpace(contentType));
}

// A string member, "" when missing or of another type (json::value would throw).
std::string stringMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A request that used up its stall budget fails as a stall, whatever its
// last attempt was cut short by: libcurl words a silent TLS handshake as
// "SSL connection timeout", and a plain attempt's own limit is only the rest.
base::Error stalled(const base::Error& err, std::chrono::milliseconds budget) {
  const auto* te = base::as<http::TransportError>(err);
  if (!te || !base::as<http::TimeoutError>(te->cause)) return err;
  return base::makeError<http::TransportError>(
      te->op, te->url, base::makeError<http::TimeoutError>("no progress for " + base::durationText(budget)));
}

}  // namespace

std::string TokenFromAnswer(std::string_view body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return {};
  std::string token = stringMember(j, "token");
  if (token.empty()) token = stringMember(j, "access_token");
  return token;
}

std::string ManifestMediaType(std::string_view contentType, std::string_view body) {
  std::string type = bareMediaType(contentType);
  if (IsIndexMediaType(type) || IsImageMediaType(type)) return type;
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object()) {
    if (auto t = j.find("mediaType"); t != j.end() && t->is_string()) return t->get<std::string>();
  }
  return type;
}

std::string Challenge::param(std::string_view key) const {
  for (const auto& [k, v] : params)
    if (k == key) return v;
  return {};
}

base::Result<Challenge> ParseChallenge(std::string_view h) {
  Challenge c;
  h = base::TrimSpace(h);
  size_t sp = h.find(' ');
  c.scheme = base::ToLower(h.substr(0, sp));
  if (c.scheme.empty()) return base::newError("empty authentication challenge");
  std::string_view rest = sp == std::string_view::npos ? std::string_view() : h.substr(sp + 1);
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == ',')) ++i;
    if (i >= rest.size()) break;
    size_t eq = rest.find('=', i);
    if (eq == std::string_view::npos) return base::newError("malformed authentication challenge");
    std::string key = base::ToLower(base::TrimSpace(rest.substr(i, eq - i)));
    i = eq + 1;
    std::string value;
    if (i < rest.size() && rest[i] == '"') {
      ++i;
      while (i < rest.size() && rest[i] != '"') {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value += rest[i++];
      }
      if (i >= rest.size()) return base::newError("malformed authentication challenge");
      ++i;
    } else {
      size_t end = rest.find(',', i);
      value = std::string(base::TrimSpace(rest.substr(i, end - i)));
      i = end == std::string_view::npos ? rest.size() : end;
    }
    c.params.emplace_back(std::move(key), std::move(value));
  }
  return c;
}

Registry::Registry(Reference ref, RegistryOptions options) : ref_(std::move(ref)), opts_(std::move(options)) {
  if (!opts_.credentials)
    opts_.credentials = [](const base::Context& ctx, const std::string& registry) {
      return LookupCredentials(ctx, registry);
    };
}

base::Result<http::Response> Registry::sendOnce(const base::Context& ctx, const std::string& url,
                                                const std::string& accept, std::chrono::milliseconds stall) {
  http::Request req;
  req.url = url;
  req.stallTimeout = stall;
  // A proxy cannot reach this machine's own registry (the Docker client skips it too).
  req.noProxy = base::IsLoopbackHost(HostOf(ref_.APIHost()));
  if (!accept.empty()) req.headers.set("Accept", accept);
  {
    std::lock_guard lock(mu_);
    if (!authorization_.empty()) req.headers.set("Authorization", authorization_);
  }
  return opts_.client.Send(ctx, std::move(req));
}

base::Result<http::Response> Registry::get(const base::Context& ctx, const std::string& path,
                                           const std::string& accept) {
  const std::string host = ref_.APIHost();
  std::string scheme;
  {
    std::lock_guard lock(mu_);
    scheme = scheme_;
  }
  const std::chrono::milliseconds budget = opts_.stallTimeout;
  auto attempt = [&]() -> base::Result<http::Response> {
    const auto start = base::Clock::now();
    auto spent = [&] {
      return budget.count() > 0 &&
             std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start) >= budget;
    };
    auto r = sendOnce(ctx, (scheme.empty() ? "https" : scheme) + "://" + host + path, accept, budget);
    if (scheme.empty()) {
      scheme = "https";
      // The plain attempt gets what the HTTPS one left of the stall budget: a
      // registry that accepts and then says nothing costs the limit once.
      if (!r.ok() && !ctx.done() && !spent() && base::IsLoopbackHost(HostOf(host)) &&
          !base::as<http::CertificateError>(r.error())) {
        auto left =
            budget - std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start);
        auto plain = sendOnce(ctx, "http://" + host + path, accept, budget.count() > 0 ? left : budget);
        if (plain.ok()) scheme = "http";
        r = std::move(plain);
      }
      if (r.ok()) {
        std::lock_guard lock(mu_);
        scheme_ = scheme;
      }
    }
    if (!r.ok() && !ctx.done() && spent()) return stalled(r.error(), budget);
    return r;
  };
  ZV_ASSIGN_OR_RETURN(http::Response resp, attempt());
  if (resp.status != 401) return resp;
  std::string challenge = resp.headers.get("WWW-Authenticate");
  if (challenge.empty()) return resp;
  resp.close();
  ZV_TRY(authorize(ctx, challenge));
  return attempt();
}

base::Status Registry::authorize(const base::Context& ctx, const std::string& header) {
  ZV_ASSIGN_OR_RETURN(Challenge ch, ParseChallenge(header));
  ZV_ASSIGN_OR_RETURN(Credentials creds, opts_.credentials(ctx, ref_.registry));
  const std::string where = ref_.registry;
  if (ch.scheme == "basic") {
    if (creds.username.empty() && creds.password.empty())
      return base::errorf("{} asks for a login and none is stored for it", where);
    std::lock_guard lock(mu_);
    authorization_ = "Basic " + Base64Encode(creds.username + ":" + creds.password);
    return {};
  }
  if (ch.scheme != "bearer")
    return base::errorf("{}: unsupported authentication scheme {}", where, base::quote(ch.scheme));

  std::string realm = ch.param("realm");
  if (base::Error e = http::checkURL(realm)) return base::wrap(fmt::format("{}: token realm", where), e);
  // The login travels to the realm: only over TLS, or to a loopback host.
  std::string afterScheme = realm.substr(realm.find("://") + 3);
  std::string realmHost = afterScheme.substr(0, afterScheme.find_first_of("/?#"));
  if (size_t at = realmHost.rfind('@'); at != std::string::npos)
    return base::errorf("{}: token realm must not carry a login", where);
  bool https = realm.starts_with("https://");
  if (!https && !(realm.starts_with("http://") && base::IsLoopbackHost(HostOf(realmHost))))
    return base::errorf("{}: token realm {} is neither https nor on this machine", where,
                        base::quote(realmHost));

  std::vector<std::pair<std::string, std::string>> query;
  if (std::string service = ch.param("service"); !service.empty()) query.emplace_back("service", service);
  query.emplace_back("scope", "repository:" + ref_.repository + ":pull");

  http::Request req;
  req.stallTimeout = opts_.stallTimeout;
  req.noProxy = base::IsLoopbackHost(HostOf(realmHost));
  req.headers.set("Accept", "application/json");
  if (!creds.identityToken.empty()) {
    query.emplace_back("grant_type", "refresh_token");
    query.emplace_back("client_id", "zv");
    query.emplace_back("refresh_token", creds.identityToken);
    req.method = "POST";
    req.url = realm;
    req.body = http::EncodeQuery(query);
    req.headers.set("Content-Type", "application/x-www-form-urlencoded");
  } else {
    req.url = realm + (realm.find('?') == std::string::npos ? "?" : "&") + http::EncodeQuery(query);
    if (!creds.username.empty() || !creds.password.empty())
      req.headers.set("Authorization", "Basic " + Base64Encode(creds.username + ":" + creds.password));
  }
  auto sent = opts_.client.Send(ctx, std::move(req));
  if (!sent.ok()) {
    if (ctx.done()) return ctx.err();
    return base::errorf(
        "{}: fetch token from {}: {}", where, realmHost,
        base::as<http::TransportError>(sent.error()) ? "the token service did not answer" : "request failed");
  }
  http::Response resp = std::move(*sent);
  std::string body;
  ZV_TRY(resp.readAll(body, kTokenLimit));
  if (resp.status != 200)
    return base::errorf("{}: fetch token from {}: status {}", where, realmHost, resp.status);
  std::string token = TokenFromAnswer(body);
  if (token.empty()) return base::errorf("{}: the token service at {} gave no token", where, realmHost);
  for (char c : token)
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f)
      return base::errorf("{}: the token service at {} gave a malformed token", where, realmHost);
  std::lock_guard lock(mu_);
  authorization_ = "Bearer " + token;
  return {};
}

base::Error Registry::apiError(http::Response& resp, std::string_view what) const {
  std::string body;
  (void)resp.readAll(body, kErrorBodyLimit);
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object()) {
    if (auto errs = j.find("errors");
        errs != j.end() && errs->is_array() && !errs->empty() && (*errs)[0].is_object()) {
      const auto& e = (*errs)[0];
      std::string code = stringMember(e, "code");
      std::string message = stringMember(e, "message");
      if (!code.empty() || !message.empty())
        return base::errorf("{}: {}: {}", what, base::EscapeControls(code), base::EscapeControls(message));
    }
  }
  if (resp.status == 401) return base::errorf("{}: authentication required", what);
  if (resp.status == 404) return base::errorf("{}: not found", what);
  return base::errorf("{}: unexpected status {}", what, resp.status);
}

base::Result<Manifest> Registry::FetchManifest(const base::Context& ctx, const std::string& identifier) {
  const std::string what = fmt::format("fetch manifest {}/{}{}{}", ref_.registry, ref_.repository,
                                       identifier.starts_with("sha256:") ? "@" : ":", identifier);
  ZV_ASSIGN_OR_RETURN(http::Response resp,
                      get(ctx, "/v2/" + ref_.repository + "/manifests/" + identifier, acceptList()));
  if (resp.status != 200) return apiError(resp, what);
  std::string body;
  ZV_TRY(resp.readAll(body, kManifestLimit + 1));
  if (body.size() > kManifestLimit) return base::errorf("{}: larger than {} bytes", what, kManifestLimit);
  Manifest m;
  m.body = std::move(body);
  m.descriptor.digest = DigestOf(m.body);
  m.descriptor.size = static_cast<int64_t>(m.body.size());
  if (identifier.starts_with("sha256:") && m.descriptor.digest != identifier)
    return base::errorf("{}: content does not match its digest", what);
  std::string type = ManifestMediaType(resp.headers.get("Content-Type"), m.body);
  if (!IsIndexMediaType(type) && !IsImageMediaType(type))
    return base::errorf("{}: unsupported media type {}", what, base::quote(type));
  m.descriptor.mediaType = type;
  return m;
}

base::Status Registry::FetchBlob(const base::Context& ctx, const Descriptor& blob, const std::string& path) {
  if (!ValidDigest(blob.digest))
    return base::errorf("blob digest {} is not a sha256 digest", base::quote(blob.digest));
  const std::string what = fmt::format("fetch blob {}", blob.digest);
  ZV_ASSIGN_OR_RETURN(base::Fd fd, base::CreateExclusive(path, 0644));
  bool keep = false;
  struct Remover {
    const std::string& path;
    bool& keep;
    ~Remover() {
      if (!keep) (void)base::RemoveFile(path);
    }
  } remover{path, keep};

  ZV_ASSIGN_OR_RETURN(http::Response resp, get(ctx, "/v2/" + ref_.repository + "/blobs/" + blob.digest, ""));
  if (resp.status != 200) return apiError(resp, what);
  if (std::string cl = resp.headers.get("Content-Length"); !cl.empty() && cl != std::to_string(blob.size))
    return base::errorf("{}: the registry announces {} bytes, the manifest {}", what,
                        base::EscapeControls(cl), blob.size);
  std::vector<char> buf(kBlobBuffer);
  Sha256 hash;
  int64_t total = 0;
  for (;;) {
    auto n = resp.read(buf.data(), buf.size());
    if (!n.ok()) return base::wrap(what, n.error());
    if (*n == 0) break;
    total += static_cast<int64_t>(*n);
    if (total > blob.size)
      return base::errorf("{}: more than the {} bytes the manifest gives", what, blob.size);
    hash.update(std::string_view(buf.data(), *n));
    ZV_TRY(base::WriteAll(fd.get(), std::string_view(buf.data(), *n), path));
  }
  if (total != blob.size)
    return base::errorf("{}: got {} bytes, the manifest gives {}", what, total, blob.size);
  if ("sha256:" + hash.hex() != blob.digest)
    return base::errorf("{}: content does not match its digest", what);
  ZV_TRY(base::Close(fd, path));
  keep = true;
  return {};
}

}  // namespace zv::oci
