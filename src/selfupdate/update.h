// One self-update run: choose the channel and its newest build, download and
// verify it, and put it in place of the running executable.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/http.h"
#include "base/io.h"
#include "base/result.h"
#include "selfupdate/manifest.h"
#include "selfupdate/replace.h"

namespace zv::selfupdate {

// The `update` command's texts, for the command shell.
inline constexpr const char* kUpdateUse = "update";
inline constexpr const char* kUpdateShort = "Replace this binary with the newest build published for it";
inline constexpr const char* kUpdateLong =
    "Downloads the newest zv for this platform and replaces the running executable.\n"
    "\n"
    "The channel is normally not a choice: a build published from a v-prefixed tag\n"
    "follows stable, and a snapshot built from the main line follows dev until a\n"
    "release overtakes it. Every snapshot previews the next patch, so once that patch\n"
    "is tagged the release is the newer build and zv moves onto stable, where it\n"
    "stays. --channel overrides this and is the only way to go the other way; it is\n"
    "also how an unreleased local build (version \"dev\"), which belongs to no\n"
    "channel, is replaced.\n"
    "\n"
    "Updates come from --endpoint, --staging, $ZV_ENDPOINT or the built-in endpoint,\n"
    "never from a .zv.yml, and only over https. The download is verified against the\n"
    "platform's published sha256 before anything is replaced, and a failure at any\n"
    "point leaves the existing executable in place. zv never escalates privileges: an\n"
    "install directory you cannot write is reported with the command to run by hand.";

// Every request of a run, body included, ends within this.
inline constexpr std::chrono::seconds kRequestLimit{120};

// A self-update run. The caller sets Endpoint, Version, Channel and Out; the
// rest is filled in by Run when unset (tests set them).
struct Updater {
  // The trusted update source: --endpoint, --staging, ZV_ENDPOINT or the
  // built-in endpoint, never a project file. Used as configured in messages.
  std::string Endpoint;
  std::string Version;                     // the running build's version
  std::string Channel;                     // --channel as given; may be empty
  base::Writer* Out = nullptr;             // progress lines
  std::optional<base::http::Client> HTTP;  // unset: kRequestLimit per request
  std::string OS;                          // unset: the platform this build was made for
  std::string Arch;
  std::function<base::Result<ExecutableFile>()> Executable;  // unset: currentExecutable
};

// The operating system and architecture this build was made for, as manifests name them.
std::string buildOS();
std::string buildArch();

// Fills the unset fields of u and normalizes its channel.
void prepare(Updater& u);

// The manifest to update from and the channel it came from.
[[nodiscard]] base::Result<std::pair<Manifest, std::string>> resolve(const Updater& u,
                                                                     const base::Context& ctx);

// The whole update.
[[nodiscard]] base::Status Run(Updater u, const base::Context& ctx);

}  // namespace zv::selfupdate
