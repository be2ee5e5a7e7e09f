// The root command, the settings of one run that every command reads, and the
// ladders that settle endpoint, Compose files, organization and token.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "cli/build_stamp.h"
#include "cli/command.h"
#include "cli/hooks.h"
#include "config/project.h"

namespace zv::cli {

// --json: the run's one JSON document on standard output (cli/json.h writes it).
// Shared, so that commands holding the settings read-only can still report.
struct JsonReport {
  bool on = false;              // --json was given
  bool mute = false;            // standard output muted: on, from the pre-run step (help stays readable)
  base::Writer* out = nullptr;  // past the entry's muting of standard output; null: the command's own
  bool written = false;         // the document is out; nothing else goes to standard output
  std::optional<deploy::Outcome> outcome;  // what the last deploy or rollout watch reported
};

// Written by the parser and the pre-run step, read by every command afterwards.
// The entry owns one per run and hands it to the commands it builds.
struct Settings {
  std::string endpoint;                   // --endpoint / --staging / ZV_ENDPOINT / project
  bool endpointFromProject = false;       // the endpoint is the project file's `endpoint:`
  std::string token;                      // --token as given (empty when absent)
  std::string configPath;                 // --config
  std::string org;                        // --org, or the project's org
  bool yes = false;                       // --yes
  std::vector<std::string> composeFiles;  // --file, or the project's files
  bool staging = false;                   // --staging
  bool update = false;                    // --update (root only)
  std::string channel;                    // --channel
  config::Project project;                // the current project
  Hooks hooks = DefaultHooks();           // the replaceable seams (kept when the root is built)
  std::shared_ptr<JsonReport> json = std::make_shared<JsonReport>();
};

// Builds the root command and every registered subcommand on settings, which
// must outlive it; resets the settings (all but the hooks), the current project
// and the shared answer reader.
std::unique_ptr<Command> NewRootCmd(const BuildStamp& stamp, const base::Streams& streams,
                                    Settings& settings);

// `version`: prints "zv %s (commit %s, built %s)", or its --json document.
std::unique_ptr<Command> newVersionCmd(const BuildStamp& stamp, const base::Streams& streams,
                                       Settings& settings);

// Gives cmd the --channel option on settings.channel.
void addChannelFlag(Command& cmd, Settings& settings);

// The self-update of this build (the default runSelfUpdate hook): the newest
// build of the channel from the trusted endpoint, in place of the executable.
[[nodiscard]] base::Status selfUpdate(Command& cmd, const Settings& settings, const std::string& version);

// Where updates come from: --staging, --endpoint, $ZV_ENDPOINT or the built-in
// endpoint, never the project file (a cloned repository must not choose the
// executable that gets installed).
std::string updateEndpoint(const Command& cmd, const Settings& settings);

// The pre-run step: load the project file, make it current, apply its defaults.
[[nodiscard]] base::Status preRun(Command& cmd, Settings& settings);
// The option conflicts and project defaults, on an already loaded project.
[[nodiscard]] base::Status applyProjectDefaults(Command& cmd, Settings& settings);

// True when the option was not given on cmd's command line, so a project-file
// value may stand in for it.
bool fromProject(const Command& cmd, std::string_view option);

// The token ladder: (token, source) with source "flag", "environment",
// "project file", "credential store", or ("", "").
std::pair<std::string, std::string> resolveToken(const Settings& settings);

// Null when a token from source may be sent to the settings' endpoint; else the
// refusal to send a --token or $ZV_TOKEN token to an endpoint that only the
// project file names (a cloned repository would collect it) unless it is the
// built-in production or staging endpoint or the store holds a login for it.
base::Error checkTokenDestination(const Settings& settings, const std::string& source);

// resolveToken for a command that sends the token: checkTokenDestination's
// refusal, before any request, instead of a token it must not send.
[[nodiscard]] base::Result<std::pair<std::string, std::string>> resolveTokenToSend(const Settings& settings);

// The credential store's load failure, or null when it loads (a missing file
// loads as an empty store): whoever would say "run `zv login`" says this instead.
base::Error unreadableStore();
// "the credential store is unreadable (<err>)", where err is unreadableStore's
// failure, which names the file and why.
std::string storeUnreadableText(const base::Error& err);

}  // namespace zv::cli
