// The token routes: list, mint and revoke API tokens. A scoped token may not
// manage tokens at all.
#include <fmt/format.h>

#include "base/text.h"
#include "tools/devplatform/records.h"
#include "tools/devplatform/server_impl.h"

namespace devplatform {

using nlohmann::json;

namespace {

bool scoped(const Token& t) { return t.organization || t.application; }

Refusal scopedRefusal() { return Refuse(403, "a scoped token cannot manage tokens; use an unscoped one"); }

}  // namespace

void Server::Impl::listTokens(Call& c) {
  if (scoped(*c.token)) return send(c.res, scopedRefusal());
  json list = json::array();
  for (const auto& t : state.tokens) list.push_back(TokenJSON(t));
  send(c.res, 200, {{"tokens", list}});
}

void Server::Impl::mintToken(Call& c) {
  if (scoped(*c.token)) return send(c.res, scopedRefusal());
  auto j = c.jsonObject();
  if (!j) return send(c.res, Refuse(400, "the request body is not a JSON object"));
  std::string label = StringMember(*j, "label"), o = StringMember(*j, "organization"),
              a = StringMember(*j, "application");
  bool unscoped = j->contains("unscoped") && (*j)["unscoped"].is_boolean() && (*j)["unscoped"].get<bool>();
  if (label.empty()) return send(c.res, Refuse(400, "a token needs a label"));
  if ((o.empty() && a.empty()) == !unscoped)
    return send(c.res,
                Refuse(400, "token scope must be exactly one of: application, organization, or unscoped"));
  std::optional<int64_t> ttl;
  if (j->contains("ttl_days")) {
    if (!(*j)["ttl_days"].is_number_integer())
      return send(c.res, Refuse(400, "ttl_days must be a whole number of days"));
    ttl = (*j)["ttl_days"].get<int64_t>();
    if (*ttl <= 0 || *ttl > 3650) return send(c.res, Refuse(400, "ttl_days must be between 1 and 3650"));
  }
  if (!a.empty()) {
    Application* app = nullptr;
    if (auto r = findApp(*c.token, a, o, app)) return send(c.res, r);
    o = app->organization;
  } else if (!o.empty()) {
    Organization* org = nullptr;
    if (auto r = orgFor(*c.token, o, org)) return send(c.res, r);
  }
  const std::string text = "zvt_" + RandomHex(20);
  devplatform::Token t;
  t.id = state.nextId("tok");
  t.label = label;
  t.hash = Sha256Hex(text);
  t.preview = text.substr(text.size() - 4);
  if (!o.empty()) t.organization = o;
  if (!a.empty()) t.application = a;
  t.createdAt = NowText();
  if (ttl) t.expiresAt = TimeText(std::time(nullptr) + *ttl * 86400);
  state.tokens.push_back(t);
  save();
  json out = TokenJSON(t);
  // A hostile platform's secret carries an escape sequence and a line break.
  out["token"] = c.hostile ? text + "\x1b[2J\r\n" : text;
  send(c.res, 201, out);
}

void Server::Impl::revokeToken(Call& c) {
  if (scoped(*c.token)) return send(c.res, scopedRefusal());
  for (auto& t : state.tokens) {
    if (t.id != c.arg(0)) continue;
    if (t.revokedAt)
      return send(c.res, Refuse(409, fmt::format("token {} is already revoked", base::quote(t.id))));
    t.revokedAt = NowText();
    save();
    return send(c.res, 200, {{"revoked", t.id}});
  }
  send(c.res, Refuse(404, fmt::format("token {} not found", base::quote(c.arg(0)))));
}

}  // namespace devplatform
