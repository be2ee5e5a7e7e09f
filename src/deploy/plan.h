// The first half of a deploy: checking the names, the service selection and
// the interrupt answer, packing the Compose project under a spinner and
// printing the plan; then, unless it is a dry run, the submission (submit.h).
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "config/project.h"
#include "deploy/run.h"

namespace zv::deploy {

// The interrupt answer from --on-interrupt (option), or the project file's
// on-interrupt when fromProject: "detach" or "terminate" (empty means
// terminate). The answer is trimmed of Unicode white space and lower-cased.
[[nodiscard]] base::Result<std::string> resolveOnInterrupt(const config::Project& project, bool fromProject,
                                                           const std::string& option);

// The lines ("note: ...") about what zv does not read that a Compose project
// may rely on: COMPOSE_PROFILES without --profile. What .env would have filled in
// is told after loading (Bundle::InterpolationNotes).
std::vector<std::string> planNotes(const std::string& profileOption);

// A build context whose archive is over this size gets a note.
inline constexpr int64_t kLargeContextBytes = 50 << 20;

// One "note: " line per build context (once per directory) whose archive is over
// kLargeContextBytes, naming its largest top-level paths with their sizes.
std::vector<std::string> largeContextNotes(const bundle::Bundle& b);

// The deploy of run.plan's application and deployment (named by the shell)
// with run.options: the plan, then run.stages.submit unless it is a dry run.
[[nodiscard]] base::Status Deploy(DeployRun& run);

}  // namespace zv::deploy
