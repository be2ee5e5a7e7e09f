#include "deploy/submit.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "deploy/access_gate.h"
#include "deploy/forward.h"
#include "deploy/preflight.h"
#include "deploy/watch.h"
#include "forward/forward.h"
#include "refusal/refusal.h"
#include "ui/format.h"
#include "ui/link.h"
#include "ui/spinner.h"
#include "upload/upload.h"

namespace zv::deploy {
namespace {

using ui::endpointText;
using ui::humanBytes;
using ui::packedTime;

// Names and answers may come from a cloned repository or the platform: shown, never obeyed.
using refusal::shown;

// Steps 1 and 2: the configured token, else one pasted and stored now.
base::Result<std::pair<std::string, std::string>> settleToken(const DeployRun& run) {
  std::pair<std::string, std::string> found;
  if (run.hooks.resolveToken) {
    ZV_ASSIGN_OR_RETURN(found, run.hooks.resolveToken());
  }
  if (!found.first.empty()) return found;
  const std::string& endpoint = run.settings.endpoint;
  ZV_TRY(base::print(run.out(), "\nNo API token configured for {}\n\n", endpointText(endpoint)));
  if (!run.hooks.promptToken) return base::newError("no API token");
  ZV_ASSIGN_OR_RETURN(std::string pasted, run.hooks.promptToken(endpoint));
  return std::make_pair(std::move(pasted), std::string("credential store"));
}

// Steps 7 to 10: what forwarding staged, announced, every archive scheduled for removal.
base::Result<Forwarding> forwardAndAnnounce(DeployRun& run, stagedArchives& staged) {
  base::Writer& out = run.out();
  Forwarding f;
  if (run.stages.forwardImages) {
    ZV_ASSIGN_OR_RETURN(f, run.stages.forwardImages(run));
  }
  for (const forwardingLine& line : forwardingLines(f.images)) {
    staged.add(line.path);
    ZV_TRY(base::print(out,
                       "Forwarding:   {} for {} \u2014 uploaded once, as-is, not yet scanned for malware\n",
                       shown(line.image), forward::quoteList(line.services)));
  }
  for (const std::string& path : f.baseArchives) staged.add(path);
  for (const bundle::Context& c : run.plan.bundle.Contexts)
    for (const auto& extra : c.AdditionalContexts)
      if (extra.Kind == "image")
        ZV_TRY(base::print(out, "Forwarding:   {} for {}'s build \u2014 uploaded once, as-is\n",
                           shown(extra.Name), base::quote(c.Service)));
  return f;
}

}  // namespace

base::Result<Forwarding> forwardForUpload(DeployRun& run) {
  const base::Context& ctx = run.ctx;
  ForwardedImages forwarded = forwardBundle(run, ctx, run.plan.bundle);
  if (ctx.err()) return ctx.err();
  Forwarding f;
  f.images = std::move(forwarded.records);
  // An archive a service image shares with builds is listed here as well.
  const std::vector<std::string>& staged = forwarded.archives.Paths();
  for (const bundle::Context& c : run.plan.bundle.Contexts)
    for (const auto& extra : c.AdditionalContexts)
      if (extra.Kind == "image" && std::find(staged.begin(), staged.end(), extra.ImagePath) != staged.end() &&
          std::find(f.baseArchives.begin(), f.baseArchives.end(), extra.ImagePath) == f.baseArchives.end())
        f.baseArchives.push_back(extra.ImagePath);
  f.owner = std::make_shared<ForwardArchives>(std::move(forwarded.archives));
  return f;
}

std::vector<forwardingLine> forwardingLines(const std::vector<upload::ForwardedImage>& images) {
  std::vector<forwardingLine> lines;
  for (const upload::ForwardedImage& img : images) {
    auto known = std::find_if(lines.begin(), lines.end(),
                              [&img](const forwardingLine& l) { return l.path == img.TarGzPath; });
    if (known != lines.end()) {
      known->services.push_back(img.Service);
      continue;
    }
    lines.push_back({img.TarGzPath, img.Image, {img.Service}});
  }
  return lines;
}

stagedArchives::~stagedArchives() {
  for (const std::string& p : paths_) (void)::unlink(p.c_str());
}

void stagedArchives::add(std::string path) {
  if (!path.empty()) paths_.push_back(std::move(path));
}

base::Error withCollision(base::Writer& out, const base::Error& err) {
  const auto* api = base::as<zvclient::client::APIError>(err);
  if (api == nullptr) return err;
  const auto rev = api->Collision();
  if (!rev) return err;
  // The collision lines explain the error that follows; a failed write must not hide it.
  (void)base::print(out, "\nIt matches revision #{}, which is {}.\n", rev->Sequence,
                    shown(rev->Status.str()));
  if (!rev->URL.empty()) (void)base::print(out, "See it:       {}\n", ui::LinkTo(out, "open", rev->URL));
  return err;
}

std::string projectTokenWarning(const std::string& path) {
  return fmt::format(
      "warning: using the API token in {} \u2014 exclude it via .dockerignore so it isn't packed into the "
      "build "
      "context\n",
      shown(path));
}

base::Status submitDeployment(DeployRun& run) {
  const Settings& settings = run.settings;
  const Options& options = run.options;
  Plan& plan = run.plan;
  base::Writer& out = run.out();
  const base::Context& ctx = run.ctx;
  ZV_ASSIGN_OR_RETURN(auto settled, settleToken(run));
  const auto& [token, source] = settled;
  if (source == "project file")
    (void)base::print(run.err(), "{}", projectTokenWarning(settings.project.Path()));

  // One client serves the preflight, the access gate, the upload and the watch.
  run.client = zvclient::client::New(settings.endpoint, token);
  const zvclient::client::Client& client = *run.client;
  ZV_ASSIGN_OR_RETURN(auto app, preflight(run, ctx, client, plan.app, plan.deployment));
  ZV_TRY(syncProtection(run, ctx, client, app, plan.deployment, settings.project.Protection));

  // Declared before the forwarding result: its files go after the owner let them go.
  stagedArchives staged;
  ZV_ASSIGN_OR_RETURN(Forwarding forwarded, forwardAndAnnounce(run, staged));

  const bundle::Bundle& b = plan.bundle;
  const std::string size = humanBytes(b.Size());
  ui::Spinner spinner =
      ui::Start(out, fmt::format("Uploading {} to {}", size, endpointText(settings.endpoint)));
  const auto started = std::chrono::steady_clock::now();
  auto progress = [spinner](int64_t sent, int64_t total) { spinner.Progress(sent, total); };
  auto uploaded = upload::Bundle(ctx, client, plan.app, plan.deployment, settings.org, b, forwarded.images,
                                 options.force, progress);
  if (!uploaded.ok()) {
    spinner.Stop();
    return withCollision(out, uploaded.error());
  }
  const upload::Deployment& dep = *uploaded;
  spinner.Done(
      fmt::format("Uploaded {} in {}", size, packedTime(std::chrono::steady_clock::now() - started)));

  // From here on the revision exists: an output that fails (its reader went
  // away) detaches the watch instead of leaving the deploy unwatched and unsaid.
  base::Error lost;
  auto say = [&out, &lost](const std::string& text) {
    if (base::Status st = out.write(text); !st.ok() && !lost) lost = st.error();
  };
  say(fmt::format("\nDeployment #{} queued \u2014 {}\n", dep.Sequence, shown(dep.Status)));
  if (!dep.URL.empty()) {
    say(fmt::format("Watch it:     {}\n", ui::LinkTo(out, "open", dep.URL)));
    run.openIfEnabled(out, options.browser, dep.URL);
  }
  if (!dep.Warning.empty()) say(fmt::format("\nWarning: {}\n", shown(dep.Warning)));
  run.report({plan.app, dep, dep.Status, {}, options.detach});
  if (options.detach) return lost;

  say("\n");
  if (lost) return detachLostOutput(run, plan.app, dep, lost);
  return followDeployment(run, plan.app, dep, !options.noBuildLogs, options.browser, plan.onInterrupt);
}

}  // namespace zv::deploy
