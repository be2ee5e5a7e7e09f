// The bundle: a Compose project loaded from disk, narrowed to the selected
// services, with configs inlined, secrets resolved and every build context packed,
// held in memory for the upload.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "bundle/mounts.h"
#include "bundle/pack.h"
#include "compose/compose.h"

namespace zv::bundle {

// The command line's choice of services.
struct Selection {
  std::string Profile;                    // --profile, empty when not given
  std::vector<std::string> OnlyServices;  // --service values in command-line order

  // Fails when both a profile and services are given.
  [[nodiscard]] base::Status Validate() const;
  // True when a profile or at least one service was given.
  bool Partial() const { return !Profile.empty() || !OnlyServices.empty(); }
};

// A service that only names an image.
struct ImageService {
  std::string Service;
  std::string Image;
  friend bool operator==(const ImageService&, const ImageService&) = default;
};

// An image a build starts from: Name is how the build refers to it (the reference
// itself or an additional context's name), Image what to fetch.
struct BaseImage {
  std::string Name;
  std::string Image;
  friend bool operator==(const BaseImage&, const BaseImage&) = default;
};

// One service's build.
struct Context {
  std::string Service;
  std::string ContextDir;         // absolute
  std::string RelContext;         // ContextDir relative to the project directory, or ContextDir
  std::string Dockerfile;         // as the loader gives it: as written, "Dockerfile" by default,
                                  // "" with an inline Dockerfile
  std::string DockerfileInline;   // build.dockerfile_inline, "" when not given
  std::string SHA256;             // digest of the context's tar stream
  SharedBytes TarGz;              // the context archive, shared with services on the same context
  std::vector<PathSize> Largest;  // the context's largest top-level paths, largest first
  std::vector<AdditionalContext> AdditionalContexts;  // by Name
  std::vector<Secret> Secrets;                        // build secrets, by ID
  // build.args as loaded (a bare name took its value from the environment);
  // nullopt when it has none.
  std::map<std::string, std::optional<std::string>> Args;

  // FROM images of the Dockerfile (without stages and additional-context names),
  // then the docker-image:// additional contexts. A FROM that uses a variable
  // declared by an ARG before the first FROM is read with that variable's value
  // from Args, else the ARG's default. The Dockerfile is the inline text
  // when there is one, else the file (an absolute path as it is, a relative one
  // inside ContextDir). Fails when that file cannot be read.
  [[nodiscard]] base::Result<std::vector<BaseImage>> BaseImages(
      const base::Context& ctx = base::Context::Background()) const;
};

// A variable that interpolation found unset where the project used it without a
// default: its first use.
struct UnsetVariable {
  std::string Name;
  std::string File;       // relative to the project directory when inside it, else absolute
  int Line = 0;           // 0 when not known
  bool InDotEnv = false;  // the .env beside the first Compose file defines it
  friend bool operator==(const UnsetVariable&, const UnsetVariable&) = default;
};

// Everything the upload sends, in memory.
struct Bundle {
  std::string ProjectName;
  std::string ProjectDir;                 // absolute
  std::string ComposeYAML;                // rendering after selection and config inlining
  std::vector<std::string> ServiceNames;  // enabled services, sorted
  bool Partial = false;
  std::vector<Context> Contexts;              // services with a build section, by name
  std::vector<ImageService> PullImages;       // image-only services, by name
  std::vector<MountSecret> MountSecrets;      // by service, then secret name
  std::vector<UnsetVariable> UnsetVariables;  // in the order first used

  // Bytes of the YAML, the context archives and every secret value (additional
  // contexts and forwarded images not counted).
  int64_t Size() const;

  // The lines to show beside the plan about UnsetVariables: one "warning: " line
  // per variable, then a "note: " on .env when it defines any of them.
  std::vector<std::string> InterpolationNotes() const;
};

// Called before each build context is packed: (service, index from 0, count).
using PackProgress = std::function<void(const std::string& service, int index, int count)>;

// Loads the Compose project from files (empty: default discovery), narrows it to the
// selection, inlines configs, resolves secrets, renders it and packs every build.
[[nodiscard]] base::Result<Bundle> LoadSelected(const base::Context& ctx,
                                                const std::vector<std::string>& files,
                                                const PackProgress& progress, const Selection& selection);

// The same with explicit packing options (threads, block size).
[[nodiscard]] base::Result<Bundle> LoadSelected(const base::Context& ctx,
                                                const std::vector<std::string>& files,
                                                const PackProgress& progress, const Selection& selection,
                                                const PackOptions& packOptions);

// Steps of LoadSelected, exposed for tests.

// The project narrowed to a profile or to named services (dependencies not added),
// without unused resources.
[[nodiscard]] base::Result<compose::Project> narrow(compose::Project project, const std::string& profile,
                                                    const std::vector<std::string>& services);

// The names sorted and joined with ", ", or "none".
std::string listOf(const std::set<std::string>& names);

}  // namespace zv::bundle
