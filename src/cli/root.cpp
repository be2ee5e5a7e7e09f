#include "cli/root.h"

#include "base/env.h"
#include "base/http_errors.h"
#include "base/text.h"
#include "cli/format.h"
#include "cli/json.h"
#include "cli/prompt.h"
#include "zvclient/config/credentials.h"

namespace zv::cli {

std::unique_ptr<Command> newLoginCmd(Settings& settings, const base::Streams& streams);
std::unique_ptr<Command> newDeployCmd(Settings& settings, const base::Streams& streams);
std::unique_ptr<Command> newAppsCmd(Settings& settings, const base::Streams& streams);
std::unique_ptr<Command> newServiceCmd(Settings& settings, const base::Streams& streams);
std::unique_ptr<Command> newTokenCmd(Settings& settings, const base::Streams& streams);
std::unique_ptr<Command> newWhoamiCmd(Settings& settings, const base::Streams& streams);
std::unique_ptr<Command> newBalanceCmd(Settings& settings, const base::Streams& streams);
std::unique_ptr<Command> newLimitsCmd(Settings& settings, const base::Streams& streams);
std::unique_ptr<Command> newStartCmd(Settings& settings, const base::Streams& streams);
std::unique_ptr<Command> newStopCmd(Settings& settings, const base::Streams& streams);
std::unique_ptr<Command> newLogsCmd(Settings& settings, const base::Streams& streams);

std::unique_ptr<Command> newUpdateCmd(const BuildStamp& stamp, Settings& settings,
                                      const base::Streams& streams);

void addChannelFlag(Command& cmd, Settings& settings) {
  cmd.Flags().String(
      &settings.channel, "channel", "", "",
      "take the update from this channel (stable or dev) instead of the one this build follows");
}

std::unique_ptr<Command> newVersionCmd(const BuildStamp& stamp, const base::Streams& streams,
                                       Settings& settings) {
  auto cmd = std::make_unique<Command>("version", "Print version information");
  cmd->Args = NoArgs();
  addJsonFlag(*cmd, settings);
  cmd->Run = [stamp, streams, &settings](Command& self, const std::vector<std::string>&) -> base::Status {
    // A failed write is remembered by the entry's output writer and reported there.
    if (jsonMode(settings)) {
      (void)writeDocument(self, settings, versionDocument(stamp));
      return {};
    }
    // A failed write is remembered by the entry's output writer and reported there.
    (void)base::print(*streams.out, "zv {}\n", stamp.text());
    return {};
  };
  return cmd;
}

std::unique_ptr<Command> NewRootCmd(const BuildStamp& stamp, const base::Streams& streams, Settings& s) {
  Hooks hooks = std::move(s.hooks);
  s = Settings{};
  s.hooks = std::move(hooks);
  resetAnswerReader();

  auto root = std::make_unique<Command>("zv", "Zarvo deploy agent",
                                        "zv packages a project's docker-compose file and build contexts\nand "
                                        "uploads them to Zarvo as a new Deployment.");
  root->SetIO(streams);
  root->Version = stamp.text();
  root->Args = NoArgs();

  std::string defaultURL = base::Getenv("ZV_ENDPOINT");
  if (defaultURL.empty()) defaultURL = defaultEndpoint();
  FlagSet& g = root->PersistentFlags();
  g.StringList(&s.composeFiles, "file", "f", {}, "compose file(s); repeatable (default: auto-discover)");
  Flag& endpoint = g.String(&s.endpoint, "endpoint", "", defaultURL, "platform API base URL");
  // Help is printed, pasted and logged: a password in ZV_ENDPOINT stays out of it.
  endpoint.defaultText = base::quote(base::http::Redacted(defaultURL));
  g.Bool(&s.staging, "staging", "", false,
         "target " + stagingEndpoint() + " (tokens are per endpoint, so this needs its own zv login)");
  g.String(&s.token, "token", "", "", "API token (falls back to $ZV_TOKEN)");
  g.String(&s.configPath, "config", "", "",
           "path to a .zv.yml (default: the nearest one, searching upwards)");
  g.String(&s.org, "org", "", "",
           "organization slug, when an application slug is ambiguous across your organizations");
  g.Bool(&s.yes, "yes", "y", false,
         "answer yes to every prompt (create the application, accept a new deployment name)");

  root->Flags().Bool(&s.update, "update", "U", false,
                     "replace this binary with the newest build published for it");
  addChannelFlag(*root, s);

  root->PersistentPreRun = [&s](Command& cmd, const std::vector<std::string>&) {
    s.json->mute = s.json->on;
    return preRun(cmd, s);
  };
  root->Run = [stamp, streams, &s](Command& cmd, const std::vector<std::string>&) -> base::Status {
    if (s.update) return s.hooks.runSelfUpdate(cmd, s, stamp.Version);
    if (!cmd.Changed("channel")) return streams.out->write(cmd.HelpText());
    return base::errorf(
        "--channel says where an update comes from; ask for one with `zv -U --channel {}` or `zv update "
        "--channel {}`",
        s.channel, s.channel);
  };

  // Subcommands, in this order; later ones are registered as they are built.
  root->AddCommand(newVersionCmd(stamp, streams, s));
  root->AddCommand(newLoginCmd(s, streams));
  root->AddCommand(newDeployCmd(s, streams));
  root->AddCommand(newAppsCmd(s, streams));
  root->AddCommand(newServiceCmd(s, streams));
  root->AddCommand(newTokenCmd(s, streams));
  root->AddCommand(newWhoamiCmd(s, streams));
  root->AddCommand(newBalanceCmd(s, streams));
  root->AddCommand(newLimitsCmd(s, streams));
  root->AddCommand(newStartCmd(s, streams));
  root->AddCommand(newStopCmd(s, streams));
  root->AddCommand(newLogsCmd(s, streams));
  root->AddCommand(newUpdateCmd(stamp, s, streams));
  return root;
}

base::Status preRun(Command& cmd, Settings& s) {
  ZV_ASSIGN_OR_RETURN(config::Project project, config::LoadProject(s.configPath));
  s.project = std::move(project);
  return applyProjectDefaults(cmd, s);
}

base::Status applyProjectDefaults(Command& cmd, Settings& s) {
  const config::Project& p = s.project;
  if (s.staging && cmd.Changed("endpoint"))
    return base::newError("--staging and --endpoint both set an endpoint; pass one or the other");
  if (s.staging) {
    s.endpoint = stagingEndpoint();
  } else if (!cmd.Changed("endpoint") && base::Getenv("ZV_ENDPOINT").empty() && !p.Endpoint.empty()) {
    s.endpoint = p.Endpoint;
    s.endpointFromProject = true;
  }
  if (!cmd.Changed("file")) {
    if (auto files = p.ComposeFiles(); !files.empty()) s.composeFiles = std::move(files);
  }
  if (!cmd.Changed("org") && !p.Org.empty()) s.org = p.Org;
  return {};
}

bool fromProject(const Command& cmd, std::string_view option) { return !cmd.Changed(option); }

std::pair<std::string, std::string> resolveToken(const Settings& s) {
  if (!s.token.empty()) return {s.token, "flag"};
  if (std::string env = base::Getenv("ZV_TOKEN"); !env.empty()) return {env, "environment"};
  if (!s.project.Token.empty()) return {s.project.Token, "project file"};
  auto store = zvclient::config::Load();
  if (store.ok()) {
    if (std::string t = store->Token(s.endpoint); !t.empty()) return {t, "credential store"};
  }
  return {"", ""};
}

base::Error checkTokenDestination(const Settings& s, const std::string& source) {
  if (!s.endpointFromProject || (source != "flag" && source != "environment")) return {};
  const std::string target = zvclient::config::normalise(s.endpoint);
  if (target == zvclient::config::normalise(defaultEndpoint()) ||
      target == zvclient::config::normalise(stagingEndpoint()))
    return {};
  if (auto store = zvclient::config::Load(); store.ok() && !store->Token(s.endpoint).empty()) return {};
  const std::string e = endpointText(s.endpoint);
  return base::errorf(
      ".zv.yml sends this command to {}; zv does not send {} to an endpoint that only the project file names "
      "\u2014 pass --endpoint {} to confirm it, or run `zv login` there",
      e, source == "flag" ? "--token" : "$ZV_TOKEN", e);
}

base::Result<std::pair<std::string, std::string>> resolveTokenToSend(const Settings& s) {
  auto token = resolveToken(s);
  ZV_TRY(checkTokenDestination(s, token.second));
  return token;
}

base::Error unreadableStore() { return zvclient::config::Load().error(); }

std::string storeUnreadableText(const base::Error& err) {
  return fmt::format("the credential store is unreadable ({})", err.message());
}

}  // namespace zv::cli
