// Image forwarding on the command side: for every image from a registry other
// than Docker Hub, find out where a copy can be had, ask whether to forward it,
// and only then stage the copy and keep the archive that goes with the upload.
// The files are owned by a ForwardArchives, whose destruction removes them, so
// the deploy removes them on every way out.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "bundle/bundle.h"
#include "deploy/run.h"
#include "upload/records.h"

namespace zv::deploy {

// The archive files of one deploy's forwarding. Each is removed when the owner
// is destroyed (or RemoveAll runs); a missing file or a failed removal is ignored.
class ForwardArchives {
 public:
  ForwardArchives() = default;
  ~ForwardArchives();
  ForwardArchives(ForwardArchives&& other) noexcept;
  ForwardArchives& operator=(ForwardArchives&& other) noexcept;
  ForwardArchives(const ForwardArchives&) = delete;
  ForwardArchives& operator=(const ForwardArchives&) = delete;

  // Takes the file at path (once, however often it is given).
  void Keep(const std::string& path);
  // Takes every file of other, which is left empty.
  void Absorb(ForwardArchives&& other);
  // The files held, in the order they were first given.
  const std::vector<std::string>& Paths() const { return paths_; }
  // Removes every file now.
  void RemoveAll();

 private:
  std::vector<std::string> paths_;
};

// Removes what a zv run that was killed (SIGKILL cannot be caught) left in
// dir: "zv-oci-*" layout directories and "zv-forward-*" archives owned by the
// user owner whose modification time is older than a day before now. Links are
// never followed; other users' files and younger ones stay. Returns how many
// entries it removed.
int sweepStaleStaging(const std::string& dir, std::chrono::system_clock::time_point now, unsigned owner);
// The same in the system's temporary directory, for this user, now.
void sweepStaleStaging();

// The forwarded service images, in group order and within a group in service
// order, and the archives staged (those attached to build contexts included).
struct ForwardedImages {
  std::vector<upload::ForwardedImage> records;
  ForwardArchives archives;
};

// The question for a service image: "Service(s) %s use(s) %q, which ... malware)".
std::string forwardPrompt(const std::string& image, const std::vector<std::string>& services);
// The question for a base image: "Service(s) %s build(s) FROM %q, which ... scanned)".
std::string forwardBasePrompt(const std::string& image, const std::vector<std::string>& services);

// The question for an image that services run and builds start from:
// "Service(s) %s use(s) and service(s) %s build(s) FROM %q, which ... malware)".
std::string forwardSharedPrompt(const std::string& image, const std::vector<std::string>& services,
                                const std::vector<std::string>& builds);

// Asks about (confirm, or --yes) each forwardable image of the image services
// that its registry or the local Docker has, then stages and saves the
// confirmed ones; nothing is pulled from a registry before the answer. Without an answering Docker engine and
// a docker command it does nothing and prints nothing; a declined or unanswered question forwards nothing for
// that image; a failed save is a warning on standard error. Forwarding never fails: whatever goes wrong
// leaves the image to the platform.
ForwardedImages forwardImages(const DeployRun& run, const base::Context& ctx,
                              const std::vector<bundle::ImageService>& services);

// The same for the forwardable base images of the bundle's build contexts: each
// forwarded archive is attached, under the name each build uses for it, to
// every context that starts from it. Returns the archives to remove at the end.
ForwardArchives forwardBaseImages(const DeployRun& run, const base::Context& ctx, bundle::Bundle& bundle);

// Both at once for a deploy: each distinct image is asked about, pulled and
// packed once, for every service that runs it and every build that starts from
// it (its records and attachments share the archive). Service images are asked
// about first, in forwardImages' order, then the other base images.
ForwardedImages forwardBundle(const DeployRun& run, const base::Context& ctx, bundle::Bundle& bundle);

}  // namespace zv::deploy
