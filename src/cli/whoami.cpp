#include "cli/whoami.h"

#include "base/http_errors.h"
#include "base/text.h"
#include "cli/apps.h"
#include "cli/format.h"
#include "cli/json.h"
#include "cli/root.h"
#include "zvclient/client/client.h"

namespace zv::cli {
namespace {

constexpr const char* kWhoamiLong =
    "Prints the account the configured token belongs to, the token's own label and\n"
    "the endpoint it is for.\n"
    "\n"
    "This matters because `zv login` only says that a token was stored, while\n"
    "tokens are stored per endpoint and named per device.";

}  // namespace

std::string tokenSource(const std::string& source) {
  if (source == "flag") return "--token";
  if (source == "environment") return "$ZV_TOKEN";
  if (source == "project file") return ".zv.yml";
  return "the credential store";
}

std::string whoamiText(const zvclient::client::Identity& id, const std::string& source,
                       const std::string& endpoint) {
  // Every field comes from the platform: its control characters are shown, not obeyed.
  std::string text =
      fmt::format("{} <{}>\n", base::EscapeControls(id.Name()), base::EscapeControls(id.Email));
  if (!id.TokenLabel.empty())
    text += fmt::format("token:    {} (from {})\n", base::EscapeControls(id.TokenLabel), tokenSource(source));
  text += fmt::format("endpoint: {}\n", endpointText(endpoint));
  return text;
}

std::unique_ptr<Command> newWhoamiCmd(Settings& settings, const base::Streams& streams) {
  auto cmd = std::make_unique<Command>(
      "whoami", "Show which account and token this endpoint is signed in with", kWhoamiLong);
  cmd->Args = NoArgs();
  cmd->Run = [&settings, streams](Command& self, const std::vector<std::string>&) -> base::Status {
    const std::string& endpoint = settings.endpoint;
    ZV_ASSIGN_OR_RETURN(auto resolved, resolveTokenToSend(settings));
    auto [token, source] = std::move(resolved);
    if (token.empty()) {
      if (base::Error store = unreadableStore())
        return base::wrapf(
            store,
            "no API token for {}: {} \u2014 fix it, then run `zv login`; or pass --token or set "
            "$ZV_TOKEN",
            endpointText(endpoint), storeUnreadableText(store));
      return base::errorf(
          "no API token for {}: run `zv login`, pass --token, set $ZV_TOKEN, or put `token:` in .zv.yml",
          endpointText(endpoint));
    }
    auto me = zvclient::client::New(endpoint, token).Me(self.Context());
    if (!me.ok()) return unsupported(me.error(), endpoint);
    if (jsonMode(settings))
      return writeDocument(self, settings, whoamiDocument(*me, source, base::http::Redacted(endpoint)));
    return streams.out->write(whoamiText(*me, source, endpoint));
  };
  addJsonFlag(*cmd, settings);
  return cmd;
}

}  // namespace zv::cli
