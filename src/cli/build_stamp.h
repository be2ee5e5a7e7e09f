// The build stamp and the platform endpoints, fixed when the program is built.
#pragma once

#include <string>

namespace zv::cli {

struct BuildStamp {
  std::string Version;    // semantic version, e.g. 1.4.2-snapshot-0a1b2c3
  std::string Commit;     // 7 hexadecimal digits
  std::string BuildTime;  // UTC, 2030-01-02T03:04:05Z

  // "%s (commit %s, built %s)"
  std::string text() const { return Version + " (commit " + Commit + ", built " + BuildTime + ")"; }
};

// The stamp this binary was built with.
BuildStamp currentBuildStamp();

// The platform's production and staging API base URLs.
const std::string& defaultEndpoint();
const std::string& stagingEndpoint();

}  // namespace zv::cli
