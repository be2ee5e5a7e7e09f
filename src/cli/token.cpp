#include "cli/token.h"

#include <utility>
#include <vector>

#include "base/signals.h"
#include "base/tabwriter.h"
#include "base/text.h"
#include "cli/format.h"
#include "cli/json.h"
#include "cli/login.h"
#include "cli/root.h"
#include "cli/session.h"
#include "cli/whoami.h"
#include "refusal/refusal.h"
#include "zvclient/config/credentials.h"

namespace zv::cli {
namespace {

using zvclient::client::MintedToken;
using zvclient::client::Token;
using zvclient::client::TokenScope;

constexpr const char* kOneTime = "This is the only time the token is shown. Store it now.\n";

constexpr const char* kTokenLong =
    "Mints a bearer token scoped to the application or organization zv is working\n"
    "against, lists your tokens, or revokes one, without a trip to the web page at\n"
    "/settings/security#api-tokens.";

constexpr const char* kCreateLong =
    "Mints a new API token, scoped as narrowly as it can be: to the application from\n"
    "--app or `app:` in .zv.yml (unlike `zv deploy`, never guessed from the directory\n"
    "name, since a guessed slug that is not a real application would only fail);\n"
    "failing that, to the organization from --org or `org:` in .zv.yml; failing that,\n"
    "--unscoped is required: there is no silent fallback to the broadest shape.\n"
    "\n"
    "--organization forces an organization-wide token even when an application would\n"
    "have been found, for a token handed to several applications' CI. Asking for\n"
    "something wider than what was resolvable prints a reminder that it could have\n"
    "been narrower.\n"
    "\n"
    "The token goes to standard output, once; the notices go to standard error, so\n"
    "redirecting standard output captures the bare token.";

constexpr const char* kListLong =
    "Lists every token reachable by the credential this command runs as, revoked\n"
    "ones included.";

constexpr const char* kRevokeLong =
    "Revokes one token by its id (see `zv token list`). Revoking the token this\n"
    "command is authenticating with is refused unless --yes is also given, since that\n"
    "would lock this machine out.";

constexpr const char* kRotateLong =
    "Looks up the scope of an existing token (by id, or by the label of one live\n"
    "token), mints a fresh one with the same scope and label, then revokes the old\n"
    "one, in that order, so that a failure partway never leaves you with no working\n"
    "token. The new token is shown before the old one is revoked.";

using refusal::shown;

// explainTokenFailure's rows, first match wins.
constexpr refusal::Row kTokenRefusals[] = {
    {.status = 404,
     .error = refusal::ErrorMember::Missing,
     .sentence = "{endpoint} has no /cli/tokens API \u2014 `zv token` needs a newer platform"},
    {.error = refusal::ErrorMember::Carried, .sentence = "could not {action}: {trimmed message as sent}"},
};

// The scope a token has, as a request for the same one.
TokenScope sameScope(const Token& t) {
  if (t.Application && !t.Application->empty()) return {t.Organization.value_or(""), *t.Application, false};
  if (t.Organization && !t.Organization->empty()) return {*t.Organization, "", false};
  return {"", "", true};
}

// The candidate application: --app when given on the command line, else `app:`.
std::string resolveTokenApp(const Command& cmd, const Settings& settings, const std::string& appFlag) {
  return fromProject(cmd, "app") ? settings.project.App : appFlag;
}

base::Status writeTable(base::Writer& out, const std::vector<std::string>& rows) {
  base::TabWriter tw(out);
  for (const auto& r : rows) tw.write(r);
  return tw.flush();
}

// The secret on standard output, the one-time notice and the label line on
// standard error. A secret that cannot be shown (it holds control characters,
// or standard output fails: a full disk, a closed pipe) would stay live with
// nobody holding it, so it is revoked at once; if that fails too, the error
// names it for a revocation by hand. Under --json the secret is in the
// document instead, {"token": ...} with the members of more beside it.
base::Status printMinted(const Command& cmd, const Settings& settings, const base::Streams& streams,
                         const zvclient::client::Client& client, const MintedToken& t,
                         nlohmann::ordered_json more = nlohmann::ordered_json::object()) {
  base::Error failure;
  if (std::string flaw = zvclient::client::SecretFlaw(t.Secret); !flaw.empty()) {
    failure = base::errorf("the platform sent a token that holds {}; it was not printed", flaw);
  } else {
    // SIGPIPE is ignored by the entry: a reader that went away is a failed write.
    more["token"] = toJson(t);
    base::Status st =
        jsonMode(settings) ? writeDocument(cmd, settings, more) : streams.out->write(t.Secret + "\n");
    if (!st.ok())
      failure = base::wrapf(st.error(), "the new token could not be written to standard output ({})",
                            st.error().message());
  }
  if (!failure)
    return streams.err->write(
        fmt::format("{}label: {}, scope: {}\n", kOneTime, shown(t.Label), describeScope(t)));
  auto revoked = client.RevokeToken(cmd.Context(), t.ID);
  if (revoked.ok())
    return base::wrapf(failure,
                       "{}; it was revoked at once ({}), so no token that nobody has seen stays live",
                       failure.message(), shown(t.ID));
  return base::wrapf(failure,
                     "{}, and revoking it failed too ({}) \u2014 revoke {} by hand with `zv token revoke {}`",
                     failure.message(), revoked.error().message(), shown(t.ID), shown(t.ID));
}

}  // namespace

base::Result<resolvedScope> resolveTokenScope(const Command& cmd, const Settings& settings,
                                              const std::string& appFlag, bool organization, bool unscoped) {
  const std::string app = resolveTokenApp(cmd, settings, appFlag);
  const std::string& org = settings.org;
  if (unscoped && organization) return base::newError("--unscoped and --organization are mutually exclusive");
  if (unscoped) return resolvedScope{{"", "", true}, widerThanNecessaryNote(app, org, "--unscoped")};
  if (organization) {
    if (org.empty()) return base::newError("--organization needs an organization: pass --org");
    return resolvedScope{{org, "", false}, widerThanNecessaryNote(app, "", "--organization")};
  }
  if (!app.empty()) return resolvedScope{{org, app, false}, ""};
  if (!org.empty()) return resolvedScope{{org, "", false}, ""};
  return base::newError("nothing to scope this token to here: pass --app, --org, or --unscoped explicitly");
}

std::string widerThanNecessaryNote(const std::string& app, const std::string& org, const std::string& flag) {
  if (!app.empty())
    return fmt::format(
        "note: application {} was detected here \u2014 scope narrower next time with `zv token create --app "
        "{}` "
        "instead of {}",
        base::quote(app), shown(app), flag);
  if (!org.empty() && flag == "--unscoped")
    return fmt::format(
        "note: organization {} was detected here \u2014 scope narrower next time with `zv token create "
        "--organization` instead of --unscoped",
        base::quote(org));
  return "";
}

std::string describeScope(const Token& t) {
  if (t.Application && !t.Application->empty()) return "app:" + shown(*t.Application);
  if (t.Organization && !t.Organization->empty()) return "org:" + shown(*t.Organization);
  return "unscoped";
}

base::Error guardAgainstSelfRevoke(const Command& cmd, const Settings& settings,
                                   const zvclient::client::Client& client, const std::string& id) {
  if (settings.yes) return {};
  const std::string token = resolveToken(settings).first;
  if (token.size() < 4) return {};
  const std::string tail = token.substr(token.size() - 4);
  auto me = client.Me(cmd.Context());
  if (!me.ok()) return {};
  auto tokens = client.ListTokens(cmd.Context());
  if (!tokens.ok()) return {};
  for (const Token& t : *tokens) {
    if (t.ID == id && t.Preview.size() == 4 && t.Preview == tail && t.Label == me->TokenLabel)
      return base::errorf(
          "{} is the token this command is authenticated with; revoking it would lock this box out. Pass "
          "--yes "
          "to do it anyway",
          id);
  }
  return {};
}

base::Result<Token> findToken(const Command& cmd, const zvclient::client::Client& client,
                              const std::string& ref, const std::string& endpoint) {
  auto tokens = client.ListTokens(cmd.Context());
  if (!tokens.ok()) return explainTokenFailure(tokens.error(), "look up the token", endpoint);
  for (const Token& t : *tokens)
    if (t.ID == ref) return t;
  std::vector<const Token*> live;
  for (const Token& t : *tokens)
    if (!t.RevokedAt && t.Label == ref) live.push_back(&t);
  if (live.empty()) return base::errorf("no token {} \u2014 see `zv token list`", base::quote(ref));
  if (live.size() > 1)
    return base::errorf("{} matches more than one live token; use its id instead \u2014 see `zv token list`",
                        base::quote(ref));
  return *live.front();
}

base::Error explainTokenFailure(const base::Error& err, const std::string& action,
                                const std::string& endpoint) {
  return refusal::Rewrite(err, kTokenRefusals, {.endpoint = endpoint, .more = {{"action", action}}});
}

namespace {

using Args = std::vector<std::string>;

struct createFlags {
  std::string label;
  int64_t ttlDays = 0;
  std::string app;
  bool organization = false;
  bool unscoped = false;
};

std::unique_ptr<Command> createCmd(Settings& settings, const base::Streams& streams) {
  auto cmd = std::make_unique<Command>("create", "Mint a new API token", kCreateLong);
  cmd->Args = NoArgs();
  auto f = std::make_shared<createFlags>();
  cmd->Flags().String(&f->label, "label", "", "", "a name for the token (default: this machine's hostname)");
  cmd->Flags().Int(&f->ttlDays, "ttl-days", "", 0, "days until the token expires (default: no expiry)");
  cmd->Flags().String(
      &f->app, "app", "", "",
      "application slug to scope to (default: the same resolution `zv deploy` uses for --app)");
  cmd->Flags().Bool(&f->organization, "organization", "", false,
                    "scope to the whole organization (named by --org) instead of one application");
  cmd->Flags().Bool(&f->unscoped, "unscoped", "", false,
                    "reach every organization the account belongs to \u2014 the broadest shape, opt-in only");
  cmd->Run = [&settings, streams, f](Command& self, const Args&) -> base::Status {
    ZV_ASSIGN_OR_RETURN(Session session, Session::Open(settings));
    std::string label = f->label.empty() ? suggestedTokenLabel() : f->label;
    if (label.empty()) return base::newError("no --label given, and no hostname to suggest one from");
    ZV_ASSIGN_OR_RETURN(resolvedScope scope,
                        resolveTokenScope(self, settings, f->app, f->organization, f->unscoped));
    auto minted = session.Client().CreateToken(self.Context(), label, f->ttlDays, scope.scope);
    if (!minted.ok()) return explainTokenFailure(minted.error(), "mint a token", session.Endpoint());
    ZV_TRY(printMinted(self, settings, streams, session.Client(), *minted));
    if (scope.note.empty()) return {};
    return streams.err->write(scope.note + "\n");
  };
  addJsonFlag(*cmd, settings);
  return cmd;
}

std::unique_ptr<Command> listCmd(Settings& settings, const base::Streams& streams) {
  auto cmd = std::make_unique<Command>("list", "List your API tokens", kListLong);
  cmd->Args = NoArgs();
  cmd->Aliases = {"ls"};
  cmd->Run = [&settings, streams](Command& self, const Args&) -> base::Status {
    ZV_ASSIGN_OR_RETURN(Session session, Session::Open(settings));
    auto tokens = session.Client().ListTokens(self.Context());
    if (!tokens.ok()) return explainTokenFailure(tokens.error(), "list tokens", session.Endpoint());
    if (jsonMode(settings)) {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const Token& t : *tokens) list.push_back(toJson(t));
      return writeDocument(self, settings, {{"tokens", list}});
    }
    if (tokens->empty())
      return base::print(*streams.out, "No tokens on {}\n", endpointText(session.Endpoint()));
    std::vector<std::string> rows;
    for (const Token& t : *tokens)
      rows.push_back(fmt::format("{}\t{}\t{}\t{}\t{}\n", shown(t.ID), shown(t.Label), describeScope(t),
                                 shown(t.Preview), t.RevokedAt ? "revoked" : "live"));
    return writeTable(*streams.out, rows);
  };
  addJsonFlag(*cmd, settings);
  return cmd;
}

std::unique_ptr<Command> revokeCmd(Settings& settings, const base::Streams& streams) {
  auto cmd = std::make_unique<Command>("revoke <id>", "Revoke a token by id", kRevokeLong);
  cmd->Args = ExactArgs(1);
  cmd->Run = [&settings, streams](Command& self, const Args& args) -> base::Status {
    ZV_ASSIGN_OR_RETURN(Session session, Session::Open(settings));
    const auto& client = session.Client();
    ZV_TRY(guardAgainstSelfRevoke(self, settings, client, args[0]));
    auto r = client.RevokeToken(self.Context(), args[0]);
    if (!r.ok()) return explainTokenFailure(r.error(), "revoke a token", session.Endpoint());
    return base::print(*streams.out, "Revoked {}\n", shown(r->Revoked));
  };
  return cmd;
}

// Whether old is the token this command runs with: the same test as the
// self-revoke guard (preview and label), asked of the platform only when the
// preview already matches. Undecidable counts as not in use.
bool rotatesTheTokenInUse(const Command& cmd, const zvclient::client::Client& client,
                          const std::string& inUse, const Token& old) {
  if (old.RevokedAt || inUse.size() < 4 || old.Preview.size() != 4) return false;
  if (old.Preview != inUse.substr(inUse.size() - 4)) return false;
  auto me = client.Me(cmd.Context());
  return me.ok() && old.Label == me->TokenLabel;
}

// The replacement of the stored token in use goes into the store before the
// old one is revoked, so this machine is never left holding a revoked token.
base::Status storeReplacement(const base::Streams& streams, const std::string& endpoint, const Token& old,
                              const std::string& secret) {
  auto failed = [&](const base::Error& cause) {
    return base::wrapf(cause,
                       "minted the replacement but could not store it in place of the old one: {} ({} stays "
                       "live; store the new token with `zv login`, then revoke the old one with `zv token "
                       "revoke {}`)",
                       cause.message(), shown(old.ID), shown(old.ID));
  };
  auto store = zvclient::config::Load();
  if (!store.ok()) return failed(store.error());
  if (base::Status st = store->SetToken(endpoint, secret); !st.ok()) return failed(st.error());
  auto path = zvclient::config::Path();
  return base::print(*streams.err, "Token saved for {} ({})\n", endpointText(endpoint),
                     path.ok() ? *path : std::string());
}

// Mint, show, then revoke: the replacement's secret reaches the user before
// anything can fail on the old token, and a revoked old token is left alone.
// When the old token is the one in use, a stored one is replaced in the store
// first; one from --token, $ZV_TOKEN or .zv.yml is named as needing replacing.
std::unique_ptr<Command> rotateCmd(Settings& settings, const base::Streams& streams) {
  auto cmd = std::make_unique<Command>(
      "rotate <id>", "Mint a replacement for a token, in its own scope, then revoke the old one",
      kRotateLong);
  cmd->Args = ExactArgs(1);
  cmd->Run = [&settings, streams](Command& self, const Args& args) -> base::Status {
    ZV_ASSIGN_OR_RETURN(Session session, Session::Open(settings));
    const auto& client = session.Client();
    ZV_ASSIGN_OR_RETURN(Token old, findToken(self, client, args[0], session.Endpoint()));
    const auto [inUseToken, source] = resolveToken(settings);
    const bool inUse = rotatesTheTokenInUse(self, client, inUseToken, old);
    auto minted = client.CreateToken(self.Context(), old.Label, 0, sameScope(old));
    if (!minted.ok())
      return explainTokenFailure(minted.error(), "mint the replacement token", session.Endpoint());
    ZV_TRY(printMinted(self, settings, streams, client, *minted, {{"replaces", old.ID}}));
    if (old.RevokedAt) return {};
    const bool stored = source == "credential store";
    if (inUse && stored) ZV_TRY(storeReplacement(streams, session.Endpoint(), old, minted->Secret));
    auto revoked = client.RevokeToken(self.Context(), old.ID);
    if (!revoked.ok())
      return base::wrapf(
          revoked.error(),
          "minted the replacement but could not revoke {}: {} (revoke it by hand with `zv token "
          "revoke {}`)",
          shown(old.ID), revoked.error().message(), shown(old.ID));
    if (inUse && !stored)
      return base::print(
          *streams.err,
          "note: {} was the token this command ran with, from {}: put the new token there in its "
          "place, the old one no longer works\n",
          shown(old.ID), tokenSource(source));
    return {};
  };
  addJsonFlag(*cmd, settings);
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newTokenCmd(Settings& settings, const base::Streams& streams) {
  auto group = std::make_unique<Command>("token", "Mint, list and revoke your own API tokens", kTokenLong);
  group->Args = NoArgs();
  group->AddCommand(createCmd(settings, streams));
  group->AddCommand(listCmd(settings, streams));
  group->AddCommand(revokeCmd(settings, streams));
  group->AddCommand(rotateCmd(settings, streams));
  return group;
}

}  // namespace zv::cli
