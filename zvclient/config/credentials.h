// The credential store: one API token per platform endpoint, kept in a small
// JSON file in the user's configuration directory. No network use.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zvclient::config {

// The whole store, as loaded from (and written back to) credentials.json.
struct Config {
  // Normalised endpoint → token. Never absent after Load.
  std::map<std::string, std::string> Tokens;

  // The token stored for endpoint (any spelling that normalises alike), or "".
  std::string Token(std::string_view endpoint) const;
  // Records token for endpoint and writes the whole store to Path(),
  // replacing the file by a rename so a failed save leaves the old one intact.
  // The file is loaded again under an exclusive lock ("<path>.lock") held up to
  // the rename, so that entries other programs saved meanwhile are kept; this
  // store then holds what was written.
  [[nodiscard]] base::Status SetToken(std::string_view endpoint, std::string token);
};

// Where credentials.json lives: $ZV_CONFIG_HOME, else $XDG_CONFIG_HOME/zv,
// else ~/.config/zv, on every system (on Windows ~ is %USERPROFILE%, and the
// file is the user's through the profile's access list rather than mode 0600).
// Decided afresh on each call.
[[nodiscard]] base::Result<std::string> Path();

// Reads the store. A missing file (or directory) is an empty store.
[[nodiscard]] base::Result<Config> Load();

// The key form of an endpoint: trimmed, every trailing "/" removed, lower case.
std::string normalise(std::string_view endpoint);

// The exact bytes SetToken writes for a store.
std::string serialise(const Config& c);

}  // namespace zvclient::config
