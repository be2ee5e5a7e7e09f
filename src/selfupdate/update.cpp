#include "selfupdate/update.h"

#include <fmt/format.h>

#include "base/target.h"
#include "base/text.h"
#include "selfupdate/archive.h"
#include "selfupdate/channel.h"
#include "selfupdate/download.h"
#include "selfupdate/executable_format.h"
#include "selfupdate/version.h"

namespace zv::selfupdate {
namespace {

// Progress lines are best effort: a closed output must not stop an install
// half way, and it never decides the outcome.
template <class... Args>
void say(const Updater& u, fmt::format_string<Args...> f, Args&&... args) {
  if (u.Out) (void)u.Out->write(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace

std::string buildOS() { return std::string(base::TargetOS()); }

std::string buildArch() { return std::string(base::TargetArch()); }

void prepare(Updater& u) {
  if (!u.HTTP)
    u.HTTP = base::http::Client(base::http::Transport::Default(),
                                std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit));
  if (u.OS.empty()) u.OS = buildOS();
  if (u.Arch.empty()) u.Arch = buildArch();
  if (!u.Executable) u.Executable = currentExecutable;
  u.Channel = normalizeChannel(u.Channel);
}

base::Result<std::pair<Manifest, std::string>> resolve(const Updater& u, const base::Context& ctx) {
  using Resolved = std::pair<Manifest, std::string>;
  auto fetch = [&](std::string_view channel) {
    return fetchManifest(ctx, *u.HTTP, u.Endpoint, std::string(channel));
  };
  std::string channel = u.Channel;
  if (!channel.empty()) {
    if (!KnownChannel(channel))
      return base::errorf("{} is not a channel; zv publishes {} and {}", base::quote(channel), kStable, kDev);
  } else {
    ZV_ASSIGN_OR_RETURN(channel, ChannelFor(u.Version));
  }
  if (!u.Channel.empty() || channel == kStable) {
    ZV_ASSIGN_OR_RETURN(Manifest m, fetch(channel));
    return Resolved{std::move(m), channel};
  }
  // A snapshot follows dev until a release is at least as new.
  auto dev = fetch(kDev);
  auto stable = fetch(kStable);
  if (!dev.ok() && !stable.ok()) return dev.error();
  if (!dev.ok()) return Resolved{std::move(stable).value(), std::string(kStable)};
  if (!stable.ok()) return Resolved{std::move(dev).value(), std::string(kDev)};
  if (compareVersions(stable->Version, dev->Version) >= 0)
    return Resolved{std::move(stable).value(), std::string(kStable)};
  return Resolved{std::move(dev).value(), std::string(kDev)};
}

base::Status Run(Updater u, const base::Context& ctx) {
  prepare(u);
  ZV_ASSIGN_OR_RETURN(auto resolved, resolve(u, ctx));
  const Manifest& manifest = resolved.first;
  const std::string& channel = resolved.second;
  // The manifest's text reaches the terminal: its control characters are escaped.
  const std::string newVersion = base::EscapeControls(manifest.Version);

  if (manifest.Version == u.Version) {
    say(u, "zv {} is already the newest build on the {} channel.\n", u.Version, channel);
    return {};
  }
  auto artifact = For(manifest, u.OS, u.Arch);
  if (!artifact)
    return base::errorf("the {} channel publishes no zv {} build for {}/{}", channel, newVersion, u.OS,
                        u.Arch);
  ZV_ASSIGN_OR_RETURN(ExecutableFile exe, u.Executable());

  if (auto own = ChannelFor(u.Version); own.ok() && *own != channel)
    say(u, "Leaving the {} channel: zv follows {} from here.\n", *own, channel);
  say(u, "{} zv {} \u2192 {} ({} channel)\n",
      compareVersions(manifest.Version, u.Version) < 0 ? "Rolling back" : "Updating", u.Version, newVersion,
      channel);

  ZV_ASSIGN_OR_RETURN(std::string archive, download(ctx, *u.HTTP, *artifact));
  ZV_ASSIGN_OR_RETURN(std::string binary, extractBinary(archive, artifact->File, artifact->OS));
  archive.clear();
  archive.shrink_to_fit();
  // A file this system cannot start would leave no zv to repair the install with.
  ZV_TRY(checkExecutable(binary));
  ZV_TRY(replaceExecutable(exe.Path, binary, exe.Mode, u.Endpoint));
  say(u, "Installed zv {} to {}\n", newVersion, exe.Path);
  return {};
}

}  // namespace zv::selfupdate
