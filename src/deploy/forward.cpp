// Each group is staged first (so only images that can be had are offered), then
// asked about, then saved, one after the other on the command's thread. An
// archive belongs to a ForwardArchives from the moment it exists: a local one
// while its question is open (a decline or an early return removes it), the
// caller's once its records are returned.
#include "deploy/forward.h"

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/text.h"
#include "forward/forward.h"
#include "ocipull/pull.h"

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
  for (const std::string& p : paths_) ::unlink(p.c_str());
  paths_.clear();
}

namespace {

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

}  // namespace

int sweepStaleStaging(const std::string& dir, std::chrono::system_clock::time_point now, unsigned owner) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  const auto cutoff = std::chrono::system_clock::to_time_t(now - std::chrono::hours(24));
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    const bool layout = name.starts_with("zv-oci-"), archive = name.starts_with("zv-forward-");
    if (!layout && !archive) continue;
    const std::string path = dir + "/" + std::string(name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != owner || st.st_mtime >= cutoff) continue;
    if ((layout && S_ISDIR(st.st_mode)) || (archive && S_ISREG(st.st_mode))) stale.push_back(path);
  }
  ::closedir(d);
  for (const std::string& path : stale) ::nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  return static_cast<int>(stale.size());
}

void sweepStaleStaging() {
  (void)sweepStaleStaging(ocipull::TempDir(), std::chrono::system_clock::now(), ::geteuid());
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

// Stages image and asks q: the records of the services once confirmed and
// saved, their archive moved to kept; nothing otherwise (the archive removed).
std::optional<std::vector<upload::ForwardedImage>> offer(const DeployRun& run, const base::Context& ctx,
                                                         const std::string& image,
                                                         const std::vector<std::string>& recordServices,
                                                         const std::vector<std::string>& groupServices,
                                                         const std::string& q, ForwardArchives& kept) {
  const forward::Hooks& hooks = run.stages.forwarding;
  forward::Staged s = forward::stageImage(ctx, run.err(), image, hooks);
  if (!s.available) return std::nullopt;
  ForwardArchives pending;
  if (s.staged) pending.Keep(s.staged->path);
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
  auto records = forward::saveForForwarding(ctx, image, recordServices, s.staged, hooks);
  if (!records.ok()) {
    warnNotForwarded(run, image, groupServices, records.error());
    return std::nullopt;
  }
  for (const upload::ForwardedImage& r : *records) pending.Keep(r.TarGzPath);
  kept.Absorb(std::move(pending));
  return std::move(records).value();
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

ForwardedImages forwardImages(const DeployRun& run, const base::Context& ctx,
                              const std::vector<bundle::ImageService>& services) {
  ForwardedImages out;
  std::vector<forward::imageGroup> groups = forward::groupByImage(services);
  if (groups.empty() || !dockerUsable(ctx, run.stages.forwarding)) return out;
  for (const forward::imageGroup& g : groups) {
    if (ctx.err()) break;
    auto records =
        offer(run, ctx, g.image, g.services, g.services, forwardPrompt(g.image, g.services), out.archives);
    if (!records) continue;
    out.records.insert(out.records.end(), records->begin(), records->end());
  }
  return out;
}

ForwardArchives forwardBaseImages(const DeployRun& run, const base::Context& ctx, bundle::Bundle& bundle) {
  ForwardArchives out;
  std::vector<forward::baseImageGroup> groups = forward::groupBaseImages(bundle.Contexts);
  if (groups.empty() || !dockerUsable(ctx, run.stages.forwarding)) return out;
  for (const forward::baseImageGroup& g : groups) {
    if (ctx.err()) break;
    // One record suffices: the archive travels with the contexts, not the services.
    auto records = offer(run, ctx, g.image, {g.services.front()}, g.services,
                         forwardBasePrompt(g.image, g.services), out);
    if (!records || records->empty()) continue;
    for (const forward::baseImageUse& use : g.uses)
      forward::attachBaseImage(bundle.Contexts[use.context], use.name, records->front());
  }
  return out;
}

}  // namespace zv::deploy
