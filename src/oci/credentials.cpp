#include "oci/credentials.h"

#include <nlohmann/json.hpp>

#include "base/child.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/text.h"

namespace zv::oci {
namespace {

constexpr size_t kConfigLimit = 4 << 20;
constexpr std::string_view kHubKey = "https://index.docker.io/v1/";

// "https://host:port/v1/" or "host:port" → "host:port", as the Docker client matches keys.
std::string normalizeKey(std::string_view key) {
  if (size_t p = key.find("://"); p != std::string_view::npos) key.remove_prefix(p + 3);
  if (size_t s = key.find('/'); s != std::string_view::npos) key = key.substr(0, s);
  return std::string(key);
}

bool hubAlias(std::string_view host) {
  return host == "docker.io" || host == "index.docker.io" || host == "registry-1.docker.io";
}

// A string member, "" when missing or of another type.
std::string stringMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string configPath() {
  if (auto dir = base::LookupEnv("DOCKER_CONFIG"); dir && !dir->empty()) return *dir + "/config.json";
  std::string home = base::Getenv("HOME");
  if (home.empty()) return {};
  return home + "/.docker/config.json";
}

base::Result<Credentials> fromHelper(const base::Context& ctx, const std::string& helper,
                                     const std::string& server, const HelperLimits& limits) {
  base::ChildCommand cmd;
  cmd.program = "docker-credential-" + helper;
  cmd.args = {"get"};
  // The platform's API token is no business of the helper's.
  cmd.env = base::Environ({"ZV_TOKEN"});
  cmd.pipeStdout = true;
  cmd.pipeStderr = true;
  base::RunOutput out;
  // A helper that hangs (a locked keychain waiting for a prompt no one sees) or
  // never stops printing must not hold the deploy: it is killed past its limits.
  auto [limited, stop] = base::Context::WithTimeout(ctx, limits.timeout);
  base::Error err = base::RunChild(limited, cmd, server, out, limits.outputLimit, base::PastLimit::kKill);
  stop();
  if (err) {
    if (ctx.done()) return ctx.err();
    if (base::is(err, base::DeadlineExceeded))
      return base::wrapf(err, "credential helper {}: no answer within {}", cmd.program,
                         base::durationText(limits.timeout));
    if (base::is(err, base::ErrOutputLimit))
      return base::wrapf(err, "credential helper {}: output larger than {} bytes", cmd.program,
                         limits.outputLimit);
    // The helpers' own wording for "nothing stored for this server".
    if (out.out.find("credentials not found") != std::string::npos ||
        out.err.find("credentials not found") != std::string::npos)
      return Credentials{};
    // The helper's output may echo a secret: only the failure itself is named.
    return base::wrapf(err, "credential helper {}: {}", cmd.program, err.message());
  }
  return DecodeHelperAnswer(out.out, cmd.program);
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  static const char* kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlpha[(v >> s) & 63];
  }
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t v = uint8_t(data[i]) << 16;
    if (rest == 2) v |= uint8_t(data[i + 1]) << 8;
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += rest == 2 ? kAlpha[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

base::Result<std::string> Base64Decode(std::string_view text) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = val(c);
    if (v < 0) return base::newError("illegal base64 data");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  if (bits >= 6) return base::newError("illegal base64 data");
  return out;
}

base::Result<Credentials> DecodeHelperAnswer(std::string_view answer, std::string_view program) {
  nlohmann::json j = nlohmann::json::parse(answer, nullptr, false);
  if (!j.is_object()) return base::errorf("credential helper {}: output is not a JSON object", program);
  Credentials c;
  std::string user = stringMember(j, "Username");
  std::string secret = stringMember(j, "Secret");
  if (user == "<token>")
    c.identityToken = secret;
  else {
    c.username = user;
    c.password = secret;
  }
  return c;
}

base::Result<ConfigEntry> DecodeConfig(std::string_view text, std::string_view where,
                                       const std::string& registry) {
  nlohmann::json cfg = nlohmann::json::parse(text, nullptr, false);
  if (!cfg.is_object()) return base::errorf("read {}: not a JSON object", where);

  const bool hub = hubAlias(registry);
  ConfigEntry out;
  if (auto helpers = cfg.find("credHelpers"); helpers != cfg.end() && helpers->is_object()) {
    for (const auto& [key, value] : helpers->items()) {
      std::string k = normalizeKey(key);
      if (value.is_string() && (k == registry || (hub && hubAlias(k)))) {
        out.helper = value.get<std::string>();
        return out;
      }
    }
  }
  if (auto store = cfg.find("credsStore");
      store != cfg.end() && store->is_string() && !store->get<std::string>().empty()) {
    out.helper = store->get<std::string>();
    return out;
  }

  auto auths = cfg.find("auths");
  if (auths == cfg.end() || !auths->is_object()) return out;
  for (const auto& [key, entry] : auths->items()) {
    std::string k = normalizeKey(key);
    if (!(k == registry || (hub && hubAlias(k))) || !entry.is_object()) continue;
    Credentials& c = out.credentials;
    c.username = stringMember(entry, "username");
    c.password = stringMember(entry, "password");
    c.identityToken = stringMember(entry, "identitytoken");
    if (std::string auth = stringMember(entry, "auth"); !auth.empty()) {
      auto decoded = Base64Decode(auth);
      size_t colon = decoded.ok() ? decoded->find(':') : std::string::npos;
      if (colon == std::string::npos)
        return base::errorf("read {}: the stored login for {} is malformed", where, key);
      c.username = decoded->substr(0, colon);
      c.password = decoded->substr(colon + 1);
    }
    return out;
  }
  return out;
}

base::Result<Credentials> LookupCredentials(const base::Context& ctx, const std::string& registry,
                                            const HelperLimits& limits) {
  std::string path = configPath();
  if (path.empty()) return Credentials{};
  auto text = base::ReadRegularFile(ctx, path, kConfigLimit);
  if (!text.ok()) {
    if (auto* pe = base::as<base::PathError>(text.error()); pe && pe->errnum() == ENOENT)
      return Credentials{};
    return text.error();
  }
  ZV_ASSIGN_OR_RETURN(ConfigEntry entry, DecodeConfig(*text, path, registry));
  if (!entry.helper.empty())
    return fromHelper(ctx, entry.helper, hubAlias(registry) ? std::string(kHubKey) : registry, limits);
  return entry.credentials;
}

}  // namespace zv::oci
