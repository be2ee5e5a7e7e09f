// Secrets and configs are resolved here, on the developer's machine, because the
// platform cannot read the environment or files they come from. The two sources
// are tried in opposite orders on purpose: a secret prefers its environment
// variable (CI injects secrets that way), a config prefers its file.
#include "bundle/mounts.h"

#include <optional>
#include <set>

#include "base/env.h"
#include "base/fs.h"
#include "base/text.h"

namespace zv::bundle {
namespace {

// Limits of what is read into memory; a file over them is refused by name.
constexpr size_t kMaxSecretFile = 64 << 20;
constexpr size_t kMaxConfigFile = 64 << 20;

// Sources of the entries in written order, repeats dropped, then sorted.
base::Result<std::vector<std::string>> sortedSources(const std::vector<compose::FileRef>& refs,
                                                     const base::Error& noSource) {
  std::set<std::string> seen;
  for (const auto& r : refs) {
    if (r.source.empty()) return noSource;
    seen.insert(r.source);
  }
  return std::vector<std::string>(seen.begin(), seen.end());
}

// A config's content goes into the Compose YAML, which holds UTF-8 text only.
base::Status checkText(std::string_view name, const std::string& source, std::string_view content) {
  if (base::ValidUTF8(content)) return {};
  return base::errorf(
      "config {}: the content of {} is not valid UTF-8 text, which the Compose file cannot carry",
      base::quote(name), source);
}

}  // namespace

base::Result<std::string> resolveSecretValue(const base::Context& ctx, std::string_view name,
                                             const compose::FileObject& decl) {
  if (!decl.environment.empty()) {
    auto v = base::LookupEnv(decl.environment);
    if (!v)
      return base::errorf("secret {}: environment variable {} is not set", base::quote(name),
                          base::quote(decl.environment));
    return std::move(*v);
  }
  if (!decl.file.empty()) {
    auto data = base::ReadRegularFile(ctx, decl.file, kMaxSecretFile);  // the loader made it absolute
    if (!data.ok()) {
      base::Error err = data.error();
      return base::wrapf(err, "secret {}: {}", base::quote(name), err.message());
    }
    return std::move(*data);
  }
  return base::errorf(
      "secret {}: declared with neither environment: nor file: \u2014 zv cannot resolve its value "
      "locally",
      base::quote(name));
}

base::Result<std::vector<Secret>> buildSecrets(const base::Context& ctx, const compose::Project& project,
                                               const compose::Service& service) {
  std::vector<Secret> out;
  if (!service.build) return out;
  ZV_ASSIGN_OR_RETURN(
      std::vector<std::string> names,
      sortedSources(service.build->secrets, base::newError("build.secrets entry has no source")));
  for (const auto& name : names) {
    auto it = project.secrets.find(name);
    if (it == project.secrets.end())
      return base::errorf("build secret {} is not declared in the top-level secrets: block",
                          base::quote(name));
    ZV_ASSIGN_OR_RETURN(std::string value, resolveSecretValue(ctx, name, it->second));
    out.push_back(Secret{name, std::move(value)});
  }
  return out;
}

base::Result<std::vector<MountSecret>> mountSecrets(const base::Context& ctx,
                                                    const compose::Project& project) {
  std::vector<MountSecret> out;
  for (const auto& [serviceName, service] : project.services) {  // std::map: byte order
    ZV_ASSIGN_OR_RETURN(std::vector<std::string> names,
                        sortedSources(service.secrets, base::errorf("service {}: secrets entry has no source",
                                                                    base::quote(serviceName))));
    for (const auto& name : names) {
      auto it = project.secrets.find(name);
      if (it == project.secrets.end())
        return base::errorf("service {}: secret {} is not declared in the top-level secrets: block",
                            base::quote(serviceName), base::quote(name));
      // The platform provides external secrets itself.
      if (it->second.external) continue;
      ZV_ASSIGN_OR_RETURN(std::string value, resolveSecretValue(ctx, name, it->second));
      out.push_back(MountSecret{serviceName, name, std::move(value)});
    }
  }
  return out;
}

std::vector<std::string> mountedConfigNames(const compose::Project& project) {
  std::set<std::string> names;
  for (const auto& [_, service] : project.services)
    for (const auto& r : service.configs) names.insert(r.source);
  return std::vector<std::string>(names.begin(), names.end());
}

base::Result<std::string> configContent(const base::Context& ctx, std::string_view name,
                                        const compose::FileObject& decl) {
  if (!decl.file.empty()) {
    auto data = base::ReadRegularFile(ctx, decl.file, kMaxConfigFile);  // the loader made it absolute
    if (!data.ok()) {
      base::Error err = data.error();
      return base::wrapf(err, "config {}: {}", base::quote(name), err.message());
    }
    ZV_TRY(checkText(name, "file " + base::quote(decl.file), *data));
    return std::move(*data);
  }
  if (!decl.environment.empty()) {
    auto v = base::LookupEnv(decl.environment);
    if (!v)
      return base::errorf("config {}: environment variable {} is not set", base::quote(name),
                          base::quote(decl.environment));
    ZV_TRY(checkText(name, "environment variable " + base::quote(decl.environment), *v));
    return std::move(*v);
  }
  return base::errorf(
      "config {}: declared with neither content:, file: nor environment: \u2014 zv has no bytes "
      "to send",
      base::quote(name));
}

base::Status inlineConfigs(const base::Context& ctx, compose::Project& project) {
  for (const auto& name : mountedConfigNames(project)) {
    auto it = project.configs.find(name);
    if (it == project.configs.end() || it->second.external) continue;
    compose::FileObject& decl = it->second;
    if (!decl.file.empty() || !decl.environment.empty() || !decl.content) {
      ZV_ASSIGN_OR_RETURN(std::string text, configContent(ctx, name, decl));
      decl.content = std::move(text);
    }
    decl.file.clear();
    decl.environment.clear();
  }
  return {};
}

}  // namespace zv::bundle
