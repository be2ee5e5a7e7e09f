#include "forward/forward.h"

#include <algorithm>

#include "base/files.h"
#include "base/fs.h"
#include "base/text.h"
#include "dockercli/dockercli.h"
#include "dockerhost/dockerhost.h"
#include "ocipull/probe.h"
#include "ocipull/pull.h"

namespace zv::forward {

bool LooksForwardable(std::string_view reference) {
  reference = reference.substr(0, reference.find('@'));
  size_t slash = reference.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view candidate = reference.substr(0, slash);
  if (candidate == "docker.io" || candidate == "index.docker.io" || candidate == "registry-1.docker.io")
    return false;
  return candidate == "localhost" || candidate.find_first_of(".:") != std::string_view::npos;
}

std::vector<imageGroup> groupByImage(const std::vector<bundle::ImageService>& services) {
  std::vector<imageGroup> groups;
  for (const bundle::ImageService& s : services) {
    if (!LooksForwardable(s.Image)) continue;
    auto it =
        std::find_if(groups.begin(), groups.end(), [&](const imageGroup& g) { return g.image == s.Image; });
    if (it == groups.end()) it = groups.insert(groups.end(), imageGroup{s.Image, {}});
    it->services.push_back(s.Service);
  }
  return groups;
}

std::vector<baseImageGroup> groupBaseImages(const std::vector<bundle::Context>& contexts) {
  std::vector<baseImageGroup> groups;
  for (size_t i = 0; i < contexts.size(); ++i) {
    auto bases = contexts[i].BaseImages();
    if (!bases.ok()) continue;
    for (const bundle::BaseImage& b : *bases) {
      if (!LooksForwardable(b.Image)) continue;
      auto it = std::find_if(groups.begin(), groups.end(),
                             [&](const baseImageGroup& g) { return g.image == b.Image; });
      if (it == groups.end()) it = groups.insert(groups.end(), baseImageGroup{b.Image, {}, {}});
      const std::string& service = contexts[i].Service;
      if (std::find(it->services.begin(), it->services.end(), service) == it->services.end())
        it->services.push_back(service);
      it->uses.push_back({i, b.Name});
    }
  }
  return groups;
}

std::vector<imageOffer> mergeOffers(const std::vector<imageGroup>& images,
                                    const std::vector<baseImageGroup>& bases) {
  std::vector<imageOffer> offers;
  for (const imageGroup& g : images) offers.push_back({g.image, g.services, {}, {}});
  for (const baseImageGroup& g : bases) {
    auto it =
        std::find_if(offers.begin(), offers.end(), [&](const imageOffer& o) { return o.image == g.image; });
    if (it == offers.end()) it = offers.insert(offers.end(), imageOffer{g.image, {}, {}, {}});
    for (const std::string& s : g.services)
      if (std::find(it->buildServices.begin(), it->buildServices.end(), s) == it->buildServices.end())
        it->buildServices.push_back(s);
    it->uses.insert(it->uses.end(), g.uses.begin(), g.uses.end());
  }
  return offers;
}

std::string quoteList(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  quoted.reserve(names.size());
  for (const std::string& n : names) quoted.push_back(base::quote(n));
  return base::Join(quoted, ", ");
}

void attachBaseImage(bundle::Context& context, const std::string& name,
                     const upload::ForwardedImage& record) {
  for (bundle::AdditionalContext& ac : context.AdditionalContexts) {
    if (ac.Name != name) continue;
    ac.Kind = "image";
    ac.SHA256 = record.ContextSHA256;
    ac.ImagePath = record.TarGzPath;
    return;
  }
  bundle::AdditionalContext ac;
  ac.Name = name;
  ac.Kind = "image";
  ac.SHA256 = record.ContextSHA256;
  ac.ImagePath = record.TarGzPath;
  context.AdditionalContexts.push_back(std::move(ac));
  std::stable_sort(
      context.AdditionalContexts.begin(), context.AdditionalContexts.end(),
      [](const bundle::AdditionalContext& a, const bundle::AdditionalContext& b) { return a.Name < b.Name; });
}

void stagedImage::discard() const {
  if (!path.empty()) (void)base::RemoveFile(path);
}

void discard(const std::optional<stagedImage>& staged) {
  if (staged) staged->discard();
}

Hooks Hooks::Default() {
  Hooks h;
  h.preflight = dockerhost::Preflight;
  h.available = dockercli::Available;
  h.probe = [](const base::Context& ctx, const std::string& image) -> base::Status {
    auto found = ocipull::Probe(ctx, image);
    if (!found.ok()) return found.error();
    return {};
  };
  h.pull = [](const base::Context& ctx, const std::string& image, const std::string& dest) {
    return ocipull::Pull(ctx, image, dest);
  };
  h.inspect = dockercli::Inspect;
  h.dockerPull = dockercli::Pull;
  h.platform = dockercli::Platform;
  h.save = dockercli::Save;
  return h;
}

base::Result<std::string> CreateArchiveFile() {
  ZV_ASSIGN_OR_RETURN(base::TempFile file,
                      base::CreateTemp(ocipull::TempDir(), "zv-forward-", ".tar.gz", 0600));
  if (base::Status closed = base::Close(file.fd, file.path); !closed.ok()) {
    (void)base::RemoveFile(file.path);
    return closed.error();
  }
  return file.path;
}

void warnOnPlatform(const base::Context& ctx, base::Writer& errOut, const std::string& image,
                    const Hooks& hooks) {
  std::string platform = hooks.platform(ctx, image);
  if (!platform.empty() && platform != kWorkerPlatform) {
    (void)base::print(errOut,
                      "warning: zv could not pull every platform of {} from its registry.\n"
                      "The copy on this machine is for {}, but the build worker runs {}.\n"
                      "A copy for the wrong platform fails the build on its first RUN step.\n",
                      base::EscapeControls(image), base::EscapeControls(platform), kWorkerPlatform);
  }
}

Source locateImage(const base::Context& ctx, base::Writer& errOut, const std::string& image,
                   const Hooks& hooks) {
  // A probe that cannot tell (unknown there, refused, unreachable) is not shown:
  // Docker's copy may still do.
  if (hooks.probe && hooks.probe(ctx, image).ok()) return Source::registry;
  if (ctx.err()) return Source::none;
  auto present = hooks.inspect(ctx, image);
  if (!present.ok() || ctx.err()) return Source::none;
  // Fetching what Docker lacks waits for the question's yes.
  if (!*present) return Source::dockerPull;
  warnOnPlatform(ctx, errOut, image, hooks);
  return Source::docker;
}

base::Status pullWithDocker(const base::Context& ctx, base::Writer& errOut, const std::string& image,
                            const Hooks& hooks) {
  ZV_TRY(hooks.dockerPull(ctx, image));
  warnOnPlatform(ctx, errOut, image, hooks);
  return {};
}

bool findInDocker(const base::Context& ctx, base::Writer& errOut, const std::string& image,
                  const Hooks& hooks) {
  auto present = hooks.inspect(ctx, image);
  if (!present.ok()) return false;
  if (!*present) return pullWithDocker(ctx, errOut, image, hooks).ok();
  warnOnPlatform(ctx, errOut, image, hooks);
  return true;
}

base::Result<stagedImage> stageImage(const base::Context& ctx, const std::string& image, const Hooks& hooks) {
  ZV_ASSIGN_OR_RETURN(std::string path, CreateArchiveFile());
  auto sum = hooks.pull(ctx, image, path);
  if (!sum.ok()) {
    (void)base::RemoveFile(path);
    return sum.error();
  }
  return stagedImage{std::move(path), std::move(sum).value()};
}

base::Result<std::vector<upload::ForwardedImage>> saveForForwarding(const base::Context& ctx,
                                                                    const std::string& image,
                                                                    const std::vector<std::string>& services,
                                                                    const std::optional<stagedImage>& staged,
                                                                    const Hooks& hooks) {
  std::string path, sum;
  if (staged) {
    path = staged->path;
    sum = staged->sum;
  } else {
    ZV_ASSIGN_OR_RETURN(path, CreateArchiveFile());
    auto saved = hooks.save(ctx, image, path);
    if (!saved.ok()) {
      (void)base::RemoveFile(path);
      return saved.error();
    }
    sum = *saved;
  }
  std::vector<upload::ForwardedImage> records;
  for (const std::string& s : services) records.push_back({s, image, sum, path});
  return records;
}

}  // namespace zv::forward
