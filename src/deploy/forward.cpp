// Each distinct image is located first, without fetching it (a manifest request
// to its registry, else Docker's copy), so only images that can be had are
// offered; then asked about once for everyone who needs it; then, confirmed,
// pulled and saved, one image after the other on the command's thread. Nothing
// large is fetched for an image that is declined or cannot be answered for. An
// archive belongs to a ForwardArchives from the moment it exists: a local one
// until its records are made (an early return removes it), the caller's once
// they are returned.
#include "deploy/forward.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/file_info.h"
#include "base/files.h"
#include "base/text.h"
#include "base/user_dirs.h"
#include "forward/forward.h"
#include "ocipull/pull.h"
#include "ui/spinner.h"

namespace zv::deploy {

ForwardArchives::~ForwardArchives() { RemoveAll(); }

ForwardArchives::ForwardArchives(ForwardArchives&& other) noexcept : paths_(std::move(other.paths_)) {
  other.paths_.clear();
}

ForwardArchives& ForwardArchives::operator=(ForwardArchives&& other) noexcept {
  if (this != &other) {
    RemoveAll();
    paths_ = std::move(other.paths_);
    other.paths_.clear();
  }
  return *this;
}

void ForwardArchives::Keep(const std::string& path) {
  if (path.empty() || std::find(paths_.begin(), paths_.end(), path) != paths_.end()) return;
  paths_.push_back(path);
}

void ForwardArchives::Absorb(ForwardArchives&& other) {
  if (this == &other) return;
  for (const std::string& p : other.paths_) Keep(p);
  other.paths_.clear();
}

void ForwardArchives::RemoveAll() {
  for (const std::string& p : paths_) (void)base::RemoveFile(p);
  paths_.clear();
}

int sweepStaleStaging(const std::string& dir, std::chrono::system_clock::time_point now, unsigned owner) {
  auto entries = base::ReadDir(dir);
  if (!entries.ok()) return 0;
  const auto cutoff = std::chrono::system_clock::to_time_t(now - std::chrono::hours(24));
  std::vector<std::string> stale;
  for (const base::DirEntry& e : *entries) {
    const std::string_view name = e.name;
    const bool layout = name.starts_with("zv-oci-"), archive = name.starts_with("zv-forward-");
    if (!layout && !archive) continue;
    const std::string path = dir + "/" + e.name;
    auto st = base::Lstat(path);
    if (!st.ok() || st->owner != owner || st->modifiedSeconds >= cutoff) continue;
    if ((layout && st->type == base::FileType::kDirectory) ||
        (archive && st->type == base::FileType::kRegular))
      stale.push_back(path);
  }
  for (const std::string& path : stale) base::RemoveTree(path);
  return static_cast<int>(stale.size());
}

void sweepStaleStaging() {
  (void)sweepStaleStaging(ocipull::TempDir(), std::chrono::system_clock::now(), base::CurrentUserId());
}

namespace {

std::string question(const std::string& subject, const std::string& image, std::string_view note) {
  return fmt::format(
      "{} {}, which the platform may not be able to pull on its own.\n"
      "Forward the copy on this machine? (uploaded once, as-is \u2014 {})",
      subject, base::quote(image), note);
}

// Forwarding needs an answering engine and a docker command, even when the
// registry pull alone would do.
bool dockerUsable(const base::Context& ctx, const forward::Hooks& hooks) {
  auto answered = hooks.preflight(ctx);
  return answered.ok() && *answered && hooks.available();
}

// Outside text (the image, docker's complaint) is escaped before it reaches a terminal.
void warnNotForwarded(const DeployRun& run, const std::string& image,
                      const std::vector<std::string>& services, const base::Error& err) {
  (void)base::print(run.err(), "warning: could not forward {} for {}: {}\n", base::EscapeControls(image),
                    forward::quoteList(services), base::EscapeControls(err.message()));
}

// The registry pull of a confirmed image, under a "Pulling" spinner.
base::Result<forward::stagedImage> pullShown(const DeployRun& run, const base::Context& ctx,
                                             const std::string& image) {
  ui::Spinner spin = ui::Start(run.out(), fmt::format("Pulling {}", base::EscapeControls(image)));
  auto staged = forward::stageImage(ctx, image, run.stages.forwarding);
  spin.Stop();
  return staged;
}

// Locates image and asks q; once confirmed, stages and saves it: the records of
// recordServices, their archive moved to kept. Nothing otherwise.
std::optional<std::vector<upload::ForwardedImage>> offer(const DeployRun& run, const base::Context& ctx,
                                                         const std::string& image,
                                                         const std::vector<std::string>& recordServices,
                                                         const std::vector<std::string>& groupServices,
                                                         const std::string& q, ForwardArchives& kept) {
  const forward::Hooks& hooks = run.stages.forwarding;
  const forward::Source from = forward::locateImage(ctx, run.err(), image, hooks);
  if (from == forward::Source::none) return std::nullopt;
  // A cancelled deploy asks nothing more.
  if (ctx.err()) return std::nullopt;
  if (!run.hooks.confirm) return std::nullopt;
  auto yes = run.hooks.confirm(q);
  if (!yes.ok()) {
    // The question's line stays open without an answer: end it, so that what
    // follows starts on a line of its own, and say why nothing was forwarded.
    (void)run.out().write("\n");
    if (ctx.err()) return std::nullopt;
    base::Error why = run.hooks.noAnswer
                          ? run.hooks.noAnswer(yes.error(), "pass --yes to forward images without asking")
                          : yes.error();
    (void)base::print(run.err(), "warning: {} was not forwarded: {}\n", base::EscapeControls(image),
                      why.message());
    return std::nullopt;
  }
  if (!*yes) return std::nullopt;
  ForwardArchives pending;
  std::optional<forward::stagedImage> staged;
  if (from == forward::Source::dockerPull) {
    ui::Spinner spin = ui::Start(run.out(), fmt::format("Pulling {}", base::EscapeControls(image)));
    base::Status pulled = hooks.dockerPull(ctx, image);
    spin.Stop();
    if (ctx.err()) return std::nullopt;
    if (!pulled.ok()) {
      warnNotForwarded(run, image, groupServices, pulled.error());
      return std::nullopt;
    }
    forward::warnOnPlatform(ctx, run.err(), image, hooks);
  }
  if (from == forward::Source::registry) {
    auto pulled = pullShown(run, ctx, image);
    if (pulled.ok()) {
      pending.Keep(pulled->path);
      staged = std::move(pulled).value();
    }
    if (ctx.err()) return std::nullopt;
    // The registry named the image but would not hand it over: Docker's copy, if any.
    if (!staged && !forward::findInDocker(ctx, run.err(), image, hooks)) {
      warnNotForwarded(run, image, groupServices, pulled.error());
      return std::nullopt;
    }
  }
  auto records = forward::saveForForwarding(ctx, image, recordServices, staged, hooks);
  if (!records.ok()) {
    warnNotForwarded(run, image, groupServices, records.error());
    return std::nullopt;
  }
  for (const upload::ForwardedImage& r : *records) pending.Keep(r.TarGzPath);
  kept.Absorb(std::move(pending));
  return std::move(records).value();
}

std::string offerPrompt(const forward::imageOffer& o) {
  if (o.buildServices.empty()) return forwardPrompt(o.image, o.services);
  if (o.services.empty()) return forwardBasePrompt(o.image, o.buildServices);
  return forwardSharedPrompt(o.image, o.services, o.buildServices);
}

// The offers one after the other: records for the services that run an image,
// its archive attached wherever a build in bundle starts from it.
ForwardedImages forwardOffers(const DeployRun& run, const base::Context& ctx,
                              const std::vector<forward::imageOffer>& offers, bundle::Bundle* bundle) {
  ForwardedImages out;
  if (offers.empty() || !dockerUsable(ctx, run.stages.forwarding)) return out;
  for (const forward::imageOffer& o : offers) {
    if (ctx.err()) break;
    std::vector<std::string> everyone = o.services;
    for (const std::string& s : o.buildServices)
      if (std::find(everyone.begin(), everyone.end(), s) == everyone.end()) everyone.push_back(s);
    // Builds alone need one record: the archive travels with their contexts.
    const std::vector<std::string> recordServices =
        o.services.empty() ? std::vector<std::string>{o.buildServices.front()} : o.services;
    auto records = offer(run, ctx, o.image, recordServices, everyone, offerPrompt(o), out.archives);
    if (!records || records->empty()) continue;
    if (!o.services.empty()) out.records.insert(out.records.end(), records->begin(), records->end());
    if (bundle)
      for (const forward::baseImageUse& use : o.uses)
        forward::attachBaseImage(bundle->Contexts[use.context], use.name, records->front());
  }
  return out;
}

}  // namespace

std::string forwardPrompt(const std::string& image, const std::vector<std::string>& services) {
  std::string subject = services.size() == 1 ? fmt::format("Service {} uses", forward::quoteList(services))
                                             : fmt::format("Services {} use", forward::quoteList(services));
  return question(subject, image, "not yet scanned for malware");
}

std::string forwardBasePrompt(const std::string& image, const std::vector<std::string>& services) {
  std::string subject = services.size() == 1
                            ? fmt::format("Service {} builds FROM", forward::quoteList(services))
                            : fmt::format("Services {} build FROM", forward::quoteList(services));
  return question(subject, image, "the image it builds is scanned");
}

std::string forwardSharedPrompt(const std::string& image, const std::vector<std::string>& services,
                                const std::vector<std::string>& builds) {
  std::string uses = services.size() == 1 ? fmt::format("Service {} uses", forward::quoteList(services))
                                          : fmt::format("Services {} use", forward::quoteList(services));
  std::string build = builds.size() == 1 ? fmt::format("service {} builds FROM", forward::quoteList(builds))
                                         : fmt::format("services {} build FROM", forward::quoteList(builds));
  // The image also runs as it is, so the service image's note applies.
  return question(uses + " and " + build, image, "not yet scanned for malware");
}

ForwardedImages forwardImages(const DeployRun& run, const base::Context& ctx,
                              const std::vector<bundle::ImageService>& services) {
  return forwardOffers(run, ctx, forward::mergeOffers(forward::groupByImage(services), {}), nullptr);
}

ForwardArchives forwardBaseImages(const DeployRun& run, const base::Context& ctx, bundle::Bundle& bundle) {
  return forwardOffers(run, ctx, forward::mergeOffers({}, forward::groupBaseImages(bundle.Contexts)), &bundle)
      .archives;
}

ForwardedImages forwardBundle(const DeployRun& run, const base::Context& ctx, bundle::Bundle& bundle) {
  auto offers = forward::mergeOffers(forward::groupByImage(bundle.PullImages),
                                     forward::groupBaseImages(bundle.Contexts));
  return forwardOffers(run, ctx, offers, &bundle);
}

}  // namespace zv::deploy
