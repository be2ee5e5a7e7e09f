// Image forwarding's decisions and staging that need no command: which images
// may need forwarding, how services group around them, where a copy can be had
// (found out without fetching it), staging an archive from the registry or the
// local Docker, saving it, and attaching a forwarded base image to the build
// contexts that start from it. The questions and the deploy hand-off belong to
// the command.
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

// One distinct forwardable image of a deploy, offered once: the services that
// run it, the builds that start from it, or both.
struct imageOffer {
  std::string image;
  std::vector<std::string> services;       // running it, in bundle order
  std::vector<std::string> buildServices;  // building from it, no repeats
  std::vector<baseImageUse> uses;
  friend bool operator==(const imageOffer&, const imageOffer&) = default;
};

// The service images' groups in their order, then the base images' groups; a
// base image that services also run joins their offer instead of making its own.
std::vector<imageOffer> mergeOffers(const std::vector<imageGroup>& images,
                                    const std::vector<baseImageGroup>& bases);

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

// What forwarding uses: the engine check, the registry probe and pull and the
// docker operations by default; tests replace them.
struct Hooks {
  std::function<base::Result<bool>(const base::Context&)> preflight;
  std::function<bool()> available;
  // Success when the image's registry holds it; fetches no layer.
  std::function<base::Status(const base::Context&, const std::string&)> probe;
  std::function<base::Result<std::string>(const base::Context&, const std::string&, const std::string&)> pull;
  std::function<base::Result<bool>(const base::Context&, const std::string&)> inspect;
  std::function<base::Status(const base::Context&, const std::string&)> dockerPull;
  std::function<std::string(const base::Context&, const std::string&)> platform;
  std::function<base::Result<std::string>(const base::Context&, const std::string&, const std::string&)> save;

  // dockerhost::Preflight, ocipull::Probe, ocipull::Pull and the dockercli operations.
  static Hooks Default();
};

// An empty file named "zv-forward-*.tar.gz" in the temporary directory.
[[nodiscard]] base::Result<std::string> CreateArchiveFile();

// Where a copy of an image can be had: its registry, Docker's copy, or Docker
// once `docker pull` has fetched it (dockerPull: not fetched yet).
enum class Source { none, registry, docker, dockerPull };

// Finds where image can be had before anything large is fetched: its registry
// when the probe finds it there, else Docker's copy, else `docker pull` (which
// waits for a yes: pullWithDocker). Silent but for the platform warning of a
// copy Docker has; none once ctx has ended.
Source locateImage(const base::Context& ctx, base::Writer& errOut, const std::string& image,
                   const Hooks& hooks);

// Whether the local Docker has image, or can pull it with docker; a copy that is
// not for the worker's platform is a warning on errOut.
bool findInDocker(const base::Context& ctx, base::Writer& errOut, const std::string& image,
                  const Hooks& hooks);

// A warning on errOut when Docker's copy of image is for another platform than
// the build worker's.
void warnOnPlatform(const base::Context& ctx, base::Writer& errOut, const std::string& image,
                    const Hooks& hooks);

// `docker pull` of an image Docker does not have yet, then warnOnPlatform.
[[nodiscard]] base::Status pullWithDocker(const base::Context& ctx, base::Writer& errOut,
                                          const std::string& image, const Hooks& hooks);

// Pulls image from its registry into a new archive; the file is removed again
// when the pull fails.
[[nodiscard]] base::Result<stagedImage> stageImage(const base::Context& ctx, const std::string& image,
                                                   const Hooks& hooks);

// One record per service sharing one archive: the staged one, or a new one that
// docker save writes (removed again when saving fails).
[[nodiscard]] base::Result<std::vector<upload::ForwardedImage>> saveForForwarding(
    const base::Context& ctx, const std::string& image, const std::vector<std::string>& services,
    const std::optional<stagedImage>& staged, const Hooks& hooks);

}  // namespace zv::forward
