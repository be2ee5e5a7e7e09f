// The Compose Specification loader: load options → project model → narrowed
// project → YAML rendering. The model is plain structs; yaml-cpp stays inside.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "compose/value.h"

namespace zv::compose {

// One `secrets`/`configs` entry of a service or of a build section (long form).
struct FileRef {
  std::string source;
  std::string target;  // "" when not given (configs keep it empty)
  std::string uid;
  std::string gid;
  std::string mode;    // as written (octal text kept), "" when not given
  friend bool operator==(const FileRef&, const FileRef&) = default;
};

// A service's build section.
struct Build {
  std::string context;           // absolute path, or a URL kept as written
  std::string dockerfile;        // as written, relative to the context; "Dockerfile" by default
  std::string dockerfileInline;  // "" when not given
  std::map<std::string, std::optional<std::string>> args;  // nullopt: a bare name
  std::vector<FileRef> secrets;
  std::map<std::string, std::string> additionalContexts;  // directories absolute
  std::string target;
  Value extra;  // every other key of the section (a mapping)
  friend bool operator==(const Build&, const Build&) = default;
};

struct DependsOn {
  std::string condition = "service_started";
  bool required = true;
  bool restart = false;
  friend bool operator==(const DependsOn&, const DependsOn&) = default;
};

struct Service {
  std::string name;
  std::string image;
  std::optional<Build> build;
  std::vector<std::string> profiles;
  std::vector<FileRef> secrets;
  std::vector<FileRef> configs;
  std::map<std::string, DependsOn> dependsOn;
  std::map<std::string, Value> networks;  // attachment options (null or mapping)
  std::string networkMode;
  Value extra;  // every other key, in canonical form (a mapping)
  friend bool operator==(const Service&, const Service&) = default;
};

// A top-level network or volume.
struct Resource {
  std::string name;  // the resource's real name (<project>_<key> unless given)
  bool external = false;
  Value extra;  // every other key (a mapping)
  friend bool operator==(const Resource&, const Resource&) = default;
};

// A top-level secret or config.
struct FileObject {
  std::string name;
  std::string file;         // absolute after path resolution; "" when not given
  std::string environment;  // name of an environment variable; "" when not given
  std::optional<std::string> content;
  bool external = false;
  Value extra;
  friend bool operator==(const FileObject&, const FileObject&) = default;
};

// A variable that interpolation found unset where a value used it without a
// default, so that it became an empty string: where it was first used.
struct UnsetVariable {
  std::string name;
  std::string file;  // absolute path of the Compose file; "" when not known
  int line = 0;      // 1-based; 0 when not known
  friend bool operator==(const UnsetVariable&, const UnsetVariable&) = default;
};

struct Project {
  std::string name;
  std::string workingDir;  // absolute: the first file's directory
  std::vector<std::string> composeFiles;
  std::map<std::string, Service> services;          // enabled
  std::map<std::string, Service> disabledServices;  // not enabled by the active profiles
  std::map<std::string, Resource> networks;
  std::map<std::string, Resource> volumes;
  std::map<std::string, FileObject> secrets;
  std::map<std::string, FileObject> configs;
  Value extensions;  // top-level x-* keys (a mapping)
  std::vector<UnsetVariable> unsetVariables;  // each once, in the order first used
  friend bool operator==(const Project&, const Project&) = default;
};

// A Compose file to load: read from disk unless content is given.
struct ConfigFile {
  std::string path;  // absolute
  std::optional<std::string> content;
};

struct LoadOptions {
  std::vector<ConfigFile> files;
  std::string workingDir;  // project directory: the first file's directory
  std::map<std::string, std::string> environment;  // interpolation environment
  std::vector<std::string> profiles;               // active profiles ("*" = all)
  bool interpolate = true;
  bool resolvePaths = true;
  std::string projectName;  // empty: settled by the loader
};

// What the caller settles before loading.
struct OptionSettings {
  std::string searchDir;  // where default discovery starts; "" = current directory
  std::optional<std::map<std::string, std::string>> environment;  // default: the process's
  std::vector<std::string> profiles;
};

// The Dockerfile a build section uses when it names none.
inline constexpr const char* kDefaultDockerfile = "Dockerfile";

// True when a build context or additional context names something other than a
// local directory (a URL, a git remote, another service, an image or an OCI
// layout): such values are kept as written and never resolved as paths.
bool IsReferenceContext(std::string_view value);

// Reads KEY=VALUE lines of an env file (a regular file only); open and read
// failures are base::PathErrors.
[[nodiscard]] base::Result<std::vector<std::pair<std::string, std::string>>> ReadEnvFile(
    const base::Context& ctx, const std::string& path);

// The process environment as a map.
std::map<std::string, std::string> ProcessEnvironment();

// Loading options from a file list (empty: default discovery) and settings.
[[nodiscard]] base::Result<LoadOptions> NewLoadOptions(const std::vector<std::string>& files,
                                                       const OptionSettings& settings);

// Loads, merges, interpolates and normalises the project.
[[nodiscard]] base::Result<Project> Load(const base::Context& ctx, const LoadOptions& options);

// A project whose enabled services are exactly `names`; dependencies are not
// added, and depends_on entries naming services left out are dropped.
[[nodiscard]] base::Result<Project> SelectServices(const Project& project,
                                                   const std::vector<std::string>& names);

// The project without networks, volumes, secrets and configs that no enabled service uses.
Project DropUnusedResources(Project project);

// The project as YAML: two-space indentation, deterministic key order, secret content left out.
[[nodiscard]] base::Result<std::string> Render(const Project& project);

}  // namespace zv::compose
