// The second half of `zv deploy`: the token (asked for and stored when none is
// configured), one client for the rest of the command, the preflight and the
// access gate, forwarding, the upload under a spinner, the queued line, and
// the hand-off to the rollout watch, whose result is the command's result.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "deploy/run.h"
#include "upload/records.h"

namespace zv::deploy {

// The forwarding of a deploy (the default forwardImages stage, forwardBundle):
// the service images of the bundle's PullImages, then the base images of its
// builds, attached to the contexts that start from them; an image both kinds
// use is asked about and staged once. Never fails but on a cancelled context.
[[nodiscard]] base::Result<Forwarding> forwardForUpload(DeployRun& run);

// One "Forwarding:" line: the staged archive, its image, the services using it.
struct forwardingLine {
  std::string path;
  std::string image;
  std::vector<std::string> services;
  friend bool operator==(const forwardingLine&, const forwardingLine&) = default;
};

// One line per distinct archive path, in order of first occurrence; a later
// entry with a known path adds its service to that line.
std::vector<forwardingLine> forwardingLines(const std::vector<upload::ForwardedImage>& images);

// Removes the listed files when destroyed; failures are ignored.
class stagedArchives {
 public:
  stagedArchives() = default;
  ~stagedArchives();
  stagedArchives(const stagedArchives&) = delete;
  stagedArchives& operator=(const stagedArchives&) = delete;
  void add(std::string path);

 private:
  std::vector<std::string> paths_;
};

// When err is or wraps an APIError naming a conflicting revision, prints
// "\nIt matches revision #%d, which is %s.\n" and, with a URL, "See it:" and
// its link. Returns err unchanged.
base::Error withCollision(base::Writer& out, const base::Error& err);

// "warning: using the API token in %s — exclude it via .dockerignore so it
// isn't packed into the build context" for a token from the project file at
// path.
std::string projectTokenWarning(const std::string& path);

// The submission (the default submit stage) of run.plan with run.options.
[[nodiscard]] base::Status submitDeployment(DeployRun& run);

}  // namespace zv::deploy
