// Image forwarding's decisions and staging that need no command: which images
// may need forwarding, how services group around them, staging an archive from
// the registry or the local Docker, saving it, and attaching a forwarded base
// image to the build contexts that start from it. The questions and the deploy
// hand-off belong to the command.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "bundle/bundle.h"
#include "upload/records.h"

namespace zv::forward {

// The build worker's platform.
inline constexpr std::string_view kWorkerPlatform = "linux/amd64";

// True when the reference names a registry other than Docker Hub ("localhost",
// or a first path part holding a "." or a ":"); exact, case-sensitive.
bool LooksForwardable(std::string_view reference);

// One forwardable service image and the services that name it, in bundle order.
struct imageGroup {
  std::string image;
  std::vector<std::string> services;
  friend bool operator==(const imageGroup&, const imageGroup&) = default;
};

// The forwardable images of the image services grouped by exact image text, in
// order of first appearance.
std::vector<imageGroup> groupByImage(const std::vector<bundle::ImageService>& services);

// One place where a build refers to a base image.
struct baseImageUse {
  size_t context = 0;  // position of the Context in the bundle
  std::string name;    // the BaseImage's Name
  friend bool operator==(const baseImageUse&, const baseImageUse&) = default;
};

struct baseImageGroup {
  std::string image;
  std::vector<std::string> services;  // no repeats
  std::vector<baseImageUse> uses;
  friend bool operator==(const baseImageGroup&, const baseImageGroup&) = default;
};

// The forwardable base images of the contexts (a context whose Dockerfile cannot
// be read is skipped), grouped by exact image text in order of first appearance.
std::vector<baseImageGroup> groupBaseImages(const std::vector<bundle::Context>& contexts);

// Each name double-quoted with special characters escaped (%q), joined by ", ".
std::string quoteList(const std::vector<std::string>& names);

// Makes the context's additional context `name` the forwarded archive (kind
// "image", its digest and path; other fields kept, position kept), or appends a
// new one and sorts the additional contexts by name.
void attachBaseImage(bundle::Context& context, const std::string& name, const upload::ForwardedImage& record);

// An archive already written by the registry pull.
struct stagedImage {
  std::string path;
  std::string sum;
  // Removes the file; a failed removal is ignored.
  void discard() const;
};

// Removes a staged archive, if any.
void discard(const std::optional<stagedImage>& staged);

// What forwarding uses: the engine check, the registry pull and the docker
// operations by default; tests replace them.
struct Hooks {
  std::function<base::Result<bool>(const base::Context&)> preflight;
  std::function<bool()> available;
  std::function<base::Result<std::string>(const base::Context&, const std::string&, const std::string&)> pull;
  std::function<base::Result<bool>(const base::Context&, const std::string&)> inspect;
  std::function<base::Status(const base::Context&, const std::string&)> dockerPull;
  std::function<std::string(const base::Context&, const std::string&)> platform;
  std::function<base::Result<std::string>(const base::Context&, const std::string&, const std::string&)> save;

  // dockerhost::Preflight, ocipull::Pull and the dockercli operations.
  static Hooks Default();
};

// An empty file named "zv-forward-*.tar.gz" in the temporary directory.
[[nodiscard]] base::Result<std::string> CreateArchiveFile();

struct Staged {
  std::optional<stagedImage> staged;  // none: to be saved from Docker once confirmed
  bool available = false;
};

// Stages image: pulled from its registry into an archive when that works
// (silently otherwise), else found or pulled in the local Docker, with a warning
// on errOut when the local copy is not for the worker's platform.
Staged stageImage(const base::Context& ctx, base::Writer& errOut, const std::string& image,
                  const Hooks& hooks);

// One record per service sharing one archive: the staged one, or a new one that
// docker save writes (removed again when saving fails).
[[nodiscard]] base::Result<std::vector<upload::ForwardedImage>> saveForForwarding(
    const base::Context& ctx, const std::string& image, const std::vector<std::string>& services,
    const std::optional<stagedImage>& staged, const Hooks& hooks);

}  // namespace zv::forward
