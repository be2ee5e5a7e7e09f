// The root command, the process-wide settings every command reads, and the
// ladders that settle endpoint, Compose files, organization and token.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "cli/build_stamp.h"
#include "cli/command.h"
#include "config/project.h"

namespace zv::cli {

// Written by the parser and the pre-run step, read by every command afterwards.
struct Settings {
  std::string endpoint;                   // --endpoint / --staging / ZV_ENDPOINT / project
  std::string token;                      // --token as given (empty when absent)
  std::string configPath;                 // --config
  std::string org;                        // --org, or the project's org
  bool yes = false;                       // --yes
  std::vector<std::string> composeFiles;  // --file, or the project's files
  bool staging = false;                   // --staging
  bool update = false;                    // --update (root only)
  std::string channel;                    // --channel
  config::Project project;                // the current project
};

// The process-wide settings.
Settings& settings();

// Builds the root command and every registered subcommand; resets the settings,
// the current project and the shared answer reader.
std::unique_ptr<Command> NewRootCmd(const BuildStamp& stamp, const base::Streams& streams);

// `version`: prints "zv %s (commit %s, built %s)".
std::unique_ptr<Command> newVersionCmd(const BuildStamp& stamp, const base::Streams& streams);

// Gives cmd the --channel option on settings().channel.
void addChannelFlag(Command& cmd);

// Self-update entry point used by `zv -U`; replaced once self-update is built.
extern std::function<base::Status(Command& cmd, const std::string& version)> runSelfUpdate;

// The pre-run step: load the project file, make it current, apply its defaults.
[[nodiscard]] base::Status preRun(Command& cmd);
// The option conflicts and project defaults, on an already loaded project.
[[nodiscard]] base::Status applyProjectDefaults(Command& cmd);

// True when the option was not given on cmd's command line, so a project-file
// value may stand in for it.
bool fromProject(const Command& cmd, std::string_view option);

// The token ladder: (token, source) with source "flag", "environment",
// "project file", "credential store", or ("", "").
std::pair<std::string, std::string> resolveToken();

}  // namespace zv::cli
