// The project file: optional defaults for the command line, read once per
// process from --config or from the nearest .zv.yml / .zv.yaml upwards.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace zv::config {

// Access-gate settings of the deployment; values only, not validated here.
struct ProtectionConfig {
  std::string Mode;
  std::string Username;
  std::string Password;  // the user's secret: never printed
};

// The parsed project file; every field empty when there is none.
struct Project {
  std::string App;
  std::string Deployment;
  std::string Org;
  std::string Endpoint;
  std::string Token;
  std::vector<std::string> Files;  // `files`, a string or a list
  std::vector<std::string> File;   // `file`, the same under the other spelling
  bool DryRun = false;
  bool NoBrowser = false;
  std::string OnInterrupt;
  std::optional<ProtectionConfig> Protection;

  // Absolute path of the file read, or "".
  const std::string& Path() const { return path_; }
  // Directory of Path(), or "".
  const std::string& Dir() const { return dir_; }
  // The Compose files the file names, relative entries joined to Dir().
  std::vector<std::string> ComposeFiles() const;

  // Records where the file was read from (absolute, clean).
  void setLocation(std::string path);

 private:
  std::string path_;
  std::string dir_;
};

// path non-empty: that file, no search. Empty: search upwards from the
// working directory; nothing found is an empty Project and no error.
[[nodiscard]] base::Result<Project> LoadProject(const std::string& path);

// Parses one file (path as given, for messages).
[[nodiscard]] base::Result<Project> parseProjectFile(const std::string& path);

// Decodes project-file text; errors name the line ("line 3: ..."), unwrapped.
[[nodiscard]] base::Result<Project> decodeProject(const std::string& text);

}  // namespace zv::config
