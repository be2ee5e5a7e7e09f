// Values that live only on the developer's machine: build secrets, mounted secrets
// and configs, resolved from the process environment and files while the bundle is
// built. Secret bytes travel as upload parts, never inside the Compose YAML.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "compose/compose.h"

namespace zv::bundle {

// One build secret of a service's build.
struct Secret {
  std::string ID;     // name in the top-level secrets block
  std::string Value;  // its bytes
  friend bool operator==(const Secret&, const Secret&) = default;
};

// One secret mounted into a running service.
struct MountSecret {
  std::string Service;  // the service that mounts it
  std::string ID;       // name in the top-level secrets block
  std::string Value;    // its bytes
  friend bool operator==(const MountSecret&, const MountSecret&) = default;
};

// The value of secret `name`: its environment variable when it names one, else its
// file (absolute, as the loader hands it over; a regular file only), else an error.
[[nodiscard]] base::Result<std::string> resolveSecretValue(const base::Context& ctx, std::string_view name,
                                                           const compose::FileObject& decl);

// The build secrets of one service, without repeats, sorted by name.
[[nodiscard]] base::Result<std::vector<Secret>> buildSecrets(const base::Context& ctx,
                                                             const compose::Project& project,
                                                             const compose::Service& service);

// The secrets every enabled service mounts, by service then secret name; external
// secrets are skipped.
[[nodiscard]] base::Result<std::vector<MountSecret>> mountSecrets(const base::Context& ctx,
                                                                  const compose::Project& project);

// Every config source any enabled service mounts, sorted, without repeats.
[[nodiscard]] std::vector<std::string> mountedConfigNames(const compose::Project& project);

// Replaces the file/environment source of every mounted, declared, non-external
// config by its content, keeping every other field.
[[nodiscard]] base::Status inlineConfigs(const base::Context& ctx, compose::Project& project);

// The text of config `name`: its file first (absolute, a regular file only), else
// its environment variable, else an error. Text that is not UTF-8 is refused.
[[nodiscard]] base::Result<std::string> configContent(const base::Context& ctx, std::string_view name,
                                                      const compose::FileObject& decl);

}  // namespace zv::bundle
