// Naming the application and the deployment: the command's option, the
// project file, or the working tree, with the label that says which.
#pragma once

#include <string>
#include <utility>

#include "cli/command.h"
#include "cli/root.h"

namespace zv::cli {

// The process's working directory, or "." when it cannot be determined.
std::string workingDir();

// (name, source): "flag", "project file", "directory", or ("", "").
std::pair<std::string, std::string> resolveApp(const Command& cmd, const Settings& settings,
                                               const std::string& appOption);
// (name, source): "flag", "project file", "branch", or ("", "").
std::pair<std::string, std::string> resolveDeployment(const Command& cmd, const Settings& settings,
                                                      const std::string& deploymentOption);

// The suffix printed after a resolved name: "  (from .zv.yml)", "  (from directory)", ...
std::string annotate(const std::string& source);

}  // namespace zv::cli
