#include "selfupdate/channel.h"

#include <fmt/format.h>

#include "base/text.h"

namespace zv::selfupdate {

const base::Error ErrUnreleasedBuild = base::newError(fmt::format(
    "this is an unreleased local build (version {}), so it follows no channel\nname the one to replace it "
    "from:\n    zv update --channel {}",
    base::quote(kDev), kStable));

bool KnownChannel(std::string_view name) { return name == kStable || name == kDev; }

std::string normalizeChannel(std::string_view name) { return base::ToLower(base::TrimSpace(name)); }

base::Result<std::string> ChannelFor(std::string_view version) {
  if (version.empty() || version == kDev) return ErrUnreleasedBuild;
  if (version.find("-snapshot-") != std::string_view::npos) return std::string(kDev);
  return std::string(kStable);
}

}  // namespace zv::selfupdate
