// Device login: a client asks for a code, a person approves it on the
// approval page (pages.cpp) or through the admin route, and the client's poll
// then takes the new token, once.
#include <fmt/format.h>

#include "tools/devplatform/server_impl.h"

namespace devplatform {

using nlohmann::json;

std::string Server::Impl::decideDevice(const std::string& userCode, bool approve) {
  for (auto& d : devices) {
    if (d.userCode != userCode) continue;
    if (d.state != "pending")
      return fmt::format("code {} was already {}", userCode, d.state == "used" ? "used" : d.state);
    if (d.expires <= SteadyNow()) return fmt::format("code {} has expired", userCode);
    if (!approve) {
      d.state = "denied";
      return {};
    }
    d.state = "approved";
    d.token = "zvt_" + RandomHex(20);
    d.label = "zv on " + (d.host.empty() ? std::string("a device") : d.host);
    devplatform::Token t;
    t.id = state.nextId("tok");
    t.label = d.label;
    t.hash = Sha256Hex(d.token);
    t.preview = d.token.substr(d.token.size() - 4);
    t.createdAt = NowText();
    state.tokens.push_back(t);
    save();
    return {};
  }
  return fmt::format("no login is waiting for code {}", userCode);
}

void Server::Impl::beginDevice(Call& c) {
  json j = json::parse(c.body, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return send(c.res, Refuse(400, "the request body is not a JSON object"));
  std::lock_guard lock(mu);
  static const char kAlphabet[] = "BCDFGHJKLMNPQRSTVWXZ";
  std::string raw = RandomHex(8), code;
  for (size_t i = 0; i < 8; ++i) {
    if (i == 4) code += '-';
    code += kAlphabet[std::stoi(raw.substr(i * 2, 2), nullptr, 16) % 20];
  }
  DeviceLogin d;
  d.deviceCode = RandomHex(24);
  d.userCode = code;
  d.host = j.value("host", std::string());
  d.expires = SteadyNow() + static_cast<SteadyMs>(opts.deviceExpiresIn) * 1000;
  devices.push_back(d);
  // A hostile platform's page with the code carries a blank and an escape sequence.
  const std::string complete =
      base + "/device?user_code=" + d.userCode + (c.hostile ? " --new-window \x1b]8;;x\x07" : "");
  send(c.res, 200,
       {{"device_code", d.deviceCode},
        {"user_code", d.userCode},
        {"verification_uri", base + "/device"},
        {"verification_uri_complete", complete},
        {"expires_in", opts.deviceExpiresIn},
        {"interval", opts.deviceInterval}});
}

void Server::Impl::pollDevice(Call& c) {
  json j = json::parse(c.body, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return send(c.res, Refuse(400, "the request body is not a JSON object"));
  std::lock_guard lock(mu);
  std::string code = StringMember(j, "device_code");
  for (auto& d : devices) {
    if (d.deviceCode != code || code.empty()) continue;
    if (d.state == "used") return send(c.res, Refuse(400, "this device code was already used"));
    if (d.state == "denied") return send(c.res, Refuse(400, "the login was denied", {{"status", "denied"}}));
    if (d.state == "approved") {
      d.state = "used";
      std::string token = std::move(d.token);
      d.token.clear();
      // A hostile platform's token ends in a line break.
      return send(c.res, 200, {{"token", c.hostile ? token + "\n" : token}, {"label", d.label}});
    }
    if (d.expires <= SteadyNow())
      return send(c.res, Refuse(400, "the device code has expired", {{"status", "expired"}}));
    return send(c.res, Refuse(400, "waiting for the code to be approved", {{"status", "pending"}}));
  }
  send(c.res, Refuse(400, "unknown device code"));
}

}  // namespace devplatform
