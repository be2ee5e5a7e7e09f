// The multipart body arrives in chunks of any size; each archive part runs
// through zlib and SHA-256 as it comes, so a multi-GiB upload needs only the
// inflate window and a 64 KiB buffer. Checks that need the whole picture
// (manifest against parts, secrets against the compose file) run in finish().
#include "tools/devplatform/upload.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>
#include <zlib.h>

#include "base/text.h"
#include "tools/devplatform/state.h"

namespace devplatform {

namespace {

constexpr size_t kManifestMax = 1 << 20;
constexpr size_t kComposeMax = 16 << 20;

bool isDigest(const std::string& s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<std::string> sources(const YAML::Node& list) {
  std::vector<std::string> out;
  if (!list || !list.IsSequence()) return out;
  for (const auto& e : list) {
    if (e.IsScalar()) out.push_back(e.as<std::string>());
    else if (e.IsMap() && e["source"]) out.push_back(e["source"].as<std::string>());
  }
  return out;
}

std::optional<int64_t> number(const std::string& s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > 65535) return std::nullopt;
  }
  return v;
}

std::optional<PortSpec> shortPort(std::string text) {
  PortSpec p;
  if (auto slash = text.find('/'); slash != std::string::npos) {
    p.protocol = text.substr(slash + 1);
    text = text.substr(0, slash);
  }
  std::vector<std::string> pieces;
  size_t start = 0;
  // An IPv6 host address sits in brackets and holds colons of its own.
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    if (close == std::string::npos) return std::nullopt;
    start = close + 2;
    if (start > text.size()) return std::nullopt;
  }
  for (;;) {
    auto colon = text.find(':', start);
    pieces.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  auto firstOfRange = [](const std::string& s) { return s.substr(0, s.find('-')); };
  auto target = number(firstOfRange(pieces.back()));
  if (!target) return std::nullopt;
  p.target = *target;
  if (pieces.size() >= 2) p.published = number(firstOfRange(pieces[pieces.size() - 2]));
  return p;
}

}  // namespace

std::string UnquotePartName(const std::string& raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '\\' || i + 1 == raw.size()) {
      out += c;
      continue;
    }
    char e = raw[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case 'x':
      case 'u':
      case 'U': {
        size_t len = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        uint32_t v = 0;
        bool ok = i + len < raw.size();
        for (size_t k = 1; ok && k <= len; ++k) {
          int h = hexValue(raw[i + k]);
          if (h < 0) ok = false;
          else v = v * 16 + static_cast<uint32_t>(h);
        }
        if (!ok) {
          out += '\\';
          out += e;
          break;
        }
        i += len;
        if (e == 'x') out += static_cast<char>(v);
        else base::AppendRune(out, v);
        break;
      }
      default: out += e; break;  // \" and \\ and anything unknown
    }
  }
  return out;
}

// One part being received.
struct UploadChecker::Part {
  enum class Kind { manifest, compose, archive, secret, ignored };
  std::string name;
  Kind kind = Kind::ignored;
  // archive state
  z_stream zs{};
  bool zInit = false;
  bool memberEnded = false;  // the last gzip member ended and nothing followed yet
  bool anyMember = false;
  uint64_t tarBytes = 0;
  EVP_MD_CTX* md = nullptr;
  std::string err;

  ~Part() {
    if (zInit) inflateEnd(&zs);
    if (md) EVP_MD_CTX_free(md);
  }

  bool startArchive() {
    md = EVP_MD_CTX_new();
    if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) return false;
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return false;
    zInit = true;
    return true;
  }

  void feed(const unsigned char* p, size_t n) {
    unsigned char out[65536];
    while (n > 0 && err.empty()) {
      if (memberEnded) {
        // Concatenated gzip members are valid gzip; anything else is trailing junk.
        if (p[0] != 0x1f) {
          err = fmt::format("part {}: data after the end of the gzip stream", base::quote(name));
          return;
        }
        inflateReset(&zs);
        memberEnded = false;
      }
      size_t chunk = std::min<size_t>(n, 1u << 30);
      zs.next_in = const_cast<unsigned char*>(p);
      zs.avail_in = static_cast<uInt>(chunk);
      int ret = Z_OK;
      do {
        zs.next_out = out;
        zs.avail_out = sizeof out;
        ret = inflate(&zs, Z_NO_FLUSH);
        if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) {
          err = fmt::format("part {} is not valid gzip: {}", base::quote(name),
                            zs.msg ? zs.msg : "corrupt data");
          return;
        }
        size_t produced = sizeof out - zs.avail_out;
        tarBytes += produced;
        EVP_DigestUpdate(md, out, produced);
        if (ret == Z_STREAM_END || ret == Z_BUF_ERROR) break;
      } while (zs.avail_in > 0 || zs.avail_out == 0);
      size_t used = chunk - zs.avail_in;
      p += used;
      n -= used;
      if (ret == Z_STREAM_END) {
        memberEnded = true;
        anyMember = true;
      } else if (used == 0) {
        err = fmt::format("part {} is not valid gzip: no progress", base::quote(name));
        return;
      }
    }
  }

  // The tar digest, or an error message in err.
  std::string finishArchive() {
    if (!err.empty()) return {};
    if (!memberEnded || !anyMember) {
      err = fmt::format("part {} is not valid gzip: the stream ends early", base::quote(name));
      return {};
    }
    if (tarBytes == 0 || tarBytes % 512 != 0) {
      err = fmt::format("part {} does not hold a tar stream ({} bytes is not a whole number of 512-byte blocks)",
                        base::quote(name), tarBytes);
      return {};
    }
    unsigned char dg[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md, dg, &len);
    std::string hex;
    for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", dg[i]);
    return hex;
  }
};

UploadChecker::UploadChecker() = default;
UploadChecker::~UploadChecker() = default;

void UploadChecker::fail(std::string message) {
  if (error_.empty()) error_ = std::move(message);
}

void UploadChecker::beginPart(const std::string& name, const std::string& /*filename*/) {
  endPart();
  auto part = std::make_unique<Part>();
  part->name = name;
  auto seen = [&] { return archives_.count(name) || secrets_.count(name); };
  if (name == "manifest") {
    if (sawManifest_) fail("part \"manifest\" appears twice");
    sawManifest_ = true;
    manifest_.clear();
    part->kind = Part::Kind::manifest;
  } else if (name == "compose") {
    if (sawCompose_) fail("part \"compose\" appears twice");
    sawCompose_ = true;
    compose_.clear();
    part->kind = Part::Kind::compose;
  } else if (name.rfind("context:", 0) == 0 || name.rfind("additional-context:", 0) == 0 ||
             name.rfind("image:", 0) == 0) {
    if (seen()) fail(fmt::format("part {} appears twice", base::quote(name)));
    part->kind = Part::Kind::archive;
    if (!part->startArchive()) fail("cannot start the archive check");
  } else if (name.rfind("secret:", 0) == 0) {
    if (seen()) fail(fmt::format("part {} appears twice", base::quote(name)));
    part->kind = Part::Kind::secret;
    secrets_[name] = true;
  } else {
    fail(fmt::format("unexpected part {}", base::quote(name)));
  }
  current_ = std::move(part);
}

void UploadChecker::data(const char* p, size_t n) {
  if (!current_ || !error_.empty()) return;
  switch (current_->kind) {
    case Part::Kind::manifest:
      if (manifest_.size() + n > kManifestMax) fail("part \"manifest\" is larger than 1 MiB");
      else manifest_.append(p, n);
      break;
    case Part::Kind::compose:
      if (compose_.size() + n > kComposeMax) fail("part \"compose\" is larger than 16 MiB");
      else compose_.append(p, n);
      break;
    case Part::Kind::archive:
      current_->feed(reinterpret_cast<const unsigned char*>(p), n);
      if (!current_->err.empty()) fail(current_->err);
      break;
    case Part::Kind::secret:
    case Part::Kind::ignored:
      break;
  }
}

void UploadChecker::endPart() {
  if (!current_) return;
  if (current_->kind == Part::Kind::archive && error_.empty()) {
    std::string digest = current_->finishArchive();
    if (!current_->err.empty()) fail(current_->err);
    else archives_[current_->name] = digest;
  }
  current_.reset();
}

base::Result<CheckedUpload> UploadChecker::finish() {
  endPart();
  if (!error_.empty()) return base::newError(error_);
  // Outside input: no library exception may escape as a crash.
  try {
    return check();
  } catch (const std::exception& e) {
    return base::errorf("the upload cannot be read: {}", e.what());
  }
}

base::Result<CheckedUpload> UploadChecker::check() {
  if (!sawManifest_) return base::newError("the upload has no \"manifest\" part");
  if (!sawCompose_) return base::newError("the upload has no \"compose\" part");

  CheckedUpload up;
  nlohmann::json m = nlohmann::json::parse(manifest_, nullptr, false);
  if (m.is_discarded() || !m.is_object()) return base::newError("part \"manifest\" is not a JSON object");

  auto str = [](const nlohmann::json& o, const char* key) -> base::Result<std::string> {
    if (!o.contains(key) || o[key].is_null()) return std::string();
    if (!o[key].is_string()) return base::errorf("manifest: {} must be a string", key);
    return o[key].get<std::string>();
  };
  auto flag = [](const nlohmann::json& o, const char* key) -> base::Result<bool> {
    if (!o.contains(key) || o[key].is_null()) return false;
    if (!o[key].is_boolean()) return base::errorf("manifest: {} must be true or false", key);
    return o[key].get<bool>();
  };
  ZV_ASSIGN_OR_RETURN(up.deployment, str(m, "deployment"));
  ZV_ASSIGN_OR_RETURN(up.force, flag(m, "force"));
  ZV_ASSIGN_OR_RETURN(up.partial, flag(m, "partial"));
  if (!m.contains("contexts")) return base::newError("manifest: the contexts member is missing");
  const auto& contexts = m["contexts"];
  if (!contexts.is_null() && !contexts.is_array()) return base::newError("manifest: contexts must be a list");
  const nlohmann::json empty = nlohmann::json::array();
  const auto& images = m.contains("images") && !m["images"].is_null() ? m["images"] : empty;
  if (!images.is_array()) return base::newError("manifest: images must be a list");

  // Compose file.
  YAML::Node doc;
  try {
    doc = YAML::Load(compose_);
  } catch (const YAML::Exception& e) {
    return base::errorf("part \"compose\" is not YAML: {}", e.what());
  }
  if (!doc.IsMap() || !doc["services"] || !doc["services"].IsMap())
    return base::newError("part \"compose\" has no services: mapping");
  std::set<std::string> composeServices, building;
  std::map<std::string, std::vector<std::string>> buildSecrets, mountSecrets;
  std::set<std::string> externalSecrets;
  try {
    if (auto top = doc["secrets"]; top && top.IsMap())
      for (const auto& kv : top)
        if (kv.second.IsMap() && kv.second["external"] && kv.second["external"].as<bool>(false))
          externalSecrets.insert(kv.first.as<std::string>());
    for (const auto& kv : doc["services"]) {
      const std::string svc = kv.first.as<std::string>();
      composeServices.insert(svc);
      const YAML::Node def = kv.second;
      if (!def.IsMap()) continue;
      if (def["build"] && !def["build"].IsNull()) {
        building.insert(svc);
        if (def["build"].IsMap()) buildSecrets[svc] = sources(def["build"]["secrets"]);
      }
      for (const auto& s : sources(def["secrets"]))
        if (!externalSecrets.count(s)) mountSecrets[svc].push_back(s);
      if (def["ports"] && def["ports"].IsSequence()) {
        for (const auto& p : def["ports"]) {
          if (p.IsScalar()) {
            if (auto ps = shortPort(p.as<std::string>())) up.ports[svc].push_back(*ps);
          } else if (p.IsMap() && p["target"]) {
            PortSpec ps;
            ps.target = p["target"].as<int64_t>(0);
            if (p["published"]) ps.published = number(p["published"].as<std::string>());
            if (p["protocol"]) ps.protocol = p["protocol"].as<std::string>();
            up.ports[svc].push_back(ps);
          }
        }
      }
    }
    if (doc["x-devplatform-fail"]) up.failAt = doc["x-devplatform-fail"].as<std::string>();
    if (doc["x-devplatform-no-url"]) up.noURL = doc["x-devplatform-no-url"].as<bool>(false);
  } catch (const YAML::Exception& e) {
    return base::errorf("part \"compose\" is not a Compose file: {}", e.what());
  }

  // Manifest against parts.
  std::set<std::string> named;
  std::set<std::string> manifestServices;
  auto checkArchive = [&](const std::string& part, const std::string& want,
                          const std::string& where) -> base::Status {
    if (!isDigest(want))
      return base::errorf("manifest: {} contextSha256 {} is not 64 lowercase hexadecimal characters", where,
                          base::quote(want));
    auto it = archives_.find(part);
    if (it == archives_.end())
      return base::errorf("manifest: {} names part {}, which the upload does not have", where, base::quote(part));
    if (it->second != want)
      return base::errorf("part {}: the manifest says contextSha256 {} but its tar stream hashes to {}",
                          base::quote(part), want, it->second);
    named.insert(part);
    return {};
  };
  if (contexts.is_array()) {
    for (size_t i = 0; i < contexts.size(); ++i) {
      const auto& c = contexts[i];
      const std::string where = fmt::format("contexts[{}]", i);
      if (!c.is_object()) return base::errorf("manifest: {} is not an object", where);
      ZV_ASSIGN_OR_RETURN(std::string svc, str(c, "service"));
      ZV_ASSIGN_OR_RETURN(std::string sha, str(c, "contextSha256"));
      if (svc.empty()) return base::errorf("manifest: {} has no service", where);
      if (!manifestServices.insert(svc).second)
        return base::errorf("manifest: service {} has two contexts", base::quote(svc));
      if (!composeServices.count(svc))
        return base::errorf("manifest: service {} is not in the compose file", base::quote(svc));
      ZV_TRY(checkArchive("context:" + svc, sha, fmt::format("{} (service {})", where, base::quote(svc))));
      if (c.contains("additionalContexts") && !c["additionalContexts"].is_null()) {
        const auto& extra = c["additionalContexts"];
        if (!extra.is_array()) return base::errorf("manifest: {}.additionalContexts must be a list", where);
        std::set<std::string> names;
        for (size_t k = 0; k < extra.size(); ++k) {
          const std::string w = fmt::format("{}.additionalContexts[{}]", where, k);
          if (!extra[k].is_object()) return base::errorf("manifest: {} is not an object", w);
          ZV_ASSIGN_OR_RETURN(std::string name, str(extra[k], "name"));
          ZV_ASSIGN_OR_RETURN(std::string asha, str(extra[k], "contextSha256"));
          if (name.empty()) return base::errorf("manifest: {} has no name", w);
          if (!names.insert(name).second)
            return base::errorf("manifest: service {} names additional context {} twice", base::quote(svc),
                                base::quote(name));
          ZV_TRY(checkArchive("additional-context:" + svc + ":" + name, asha, w));
        }
      }
    }
  }
  for (size_t i = 0; i < images.size(); ++i) {
    const std::string where = fmt::format("images[{}]", i);
    if (!images[i].is_object()) return base::errorf("manifest: {} is not an object", where);
    ZV_ASSIGN_OR_RETURN(std::string svc, str(images[i], "service"));
    ZV_ASSIGN_OR_RETURN(std::string sha, str(images[i], "contextSha256"));
    if (svc.empty()) return base::errorf("manifest: {} has no service", where);
    if (!composeServices.count(svc))
      return base::errorf("manifest: {} service {} is not in the compose file", where, base::quote(svc));
    ZV_TRY(checkArchive("image:" + sha, sha, where));
  }
  for (const auto& [part, digest] : archives_)
    if (!named.count(part)) return base::errorf("part {} is not named in the manifest", base::quote(part));
  // A partial bundle may carry services it does not rebuild.
  for (const auto& svc : building)
    if (!up.partial && !manifestServices.count(svc))
      return base::errorf("service {} has a build section, but the manifest has no context for it",
                          base::quote(svc));

  // Secrets.
  std::set<std::string> wanted;
  for (const auto& [svc, list] : buildSecrets)
    for (const auto& id : list) {
      std::string part = "secret:" + svc + ":" + id;
      if (!secrets_.count(part))
        return base::errorf("service {} needs build secret {}, but the upload has no part {}", base::quote(svc),
                            base::quote(id), base::quote(part));
      wanted.insert(part);
    }
  for (const auto& [svc, list] : mountSecrets)
    for (const auto& id : list) {
      std::string part = "secret:" + svc + ":" + id;
      if (!secrets_.count(part))
        return base::errorf("service {} mounts secret {}, but the upload has no part {}", base::quote(svc),
                            base::quote(id), base::quote(part));
      wanted.insert(part);
    }
  for (const auto& [part, _] : secrets_)
    if (!wanted.count(part))
      return base::errorf("part {} is a secret the compose file does not use", base::quote(part));

  up.services.assign(composeServices.begin(), composeServices.end());
  up.built.assign(manifestServices.begin(), manifestServices.end());
  std::string material = compose_;
  material += '\n';
  for (const auto& [part, digest] : archives_) material += part + " " + digest + "\n";
  up.digest = "sha256:" + Sha256Hex(material);
  return up;
}

}  // namespace devplatform
