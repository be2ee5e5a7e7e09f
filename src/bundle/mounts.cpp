// Secrets and configs are resolved here, on the developer's machine, because the
// platform cannot read the environment or files they come from. The two sources
// are tried in opposite orders on purpose: a secret prefers its environment
// variable (CI injects secrets that way), a config prefers its file.
#include "bundle/mounts.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/fs.h"
#include "base/text.h"
#include "bundle/pack_error.h"

namespace zv::bundle {
namespace {

using base::Fd;

namespace fs = std::filesystem;

std::string joinToProject(std::string_view projectDir, const std::string& file) {
  fs::path p(file);
  if (p.is_absolute() || projectDir.empty()) return file;
  return (fs::path(projectDir) / p).string();
}


// The variable's value; nullopt when it is not set (empty counts as set).
std::optional<std::string> lookupEnv(const std::string& name) {
  if (name.find('=') != std::string::npos) return std::nullopt;
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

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

}  // namespace

base::Result<std::string> resolveSecretValue(std::string_view name, std::string_view projectDir,
                                             const compose::FileObject& decl) {
  if (!decl.environment.empty()) {
    auto v = lookupEnv(decl.environment);
    if (!v)
      return base::errorf("secret {}: environment variable {} is not set", base::quote(name),
                          base::quote(decl.environment));
    return std::move(*v);
  }
  if (!decl.file.empty()) {
    auto data = base::readFile(joinToProject(projectDir, decl.file));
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

base::Result<std::vector<Secret>> buildSecrets(const compose::Project& project,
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
    ZV_ASSIGN_OR_RETURN(std::string value, resolveSecretValue(name, project.workingDir, it->second));
    out.push_back(Secret{name, std::move(value)});
  }
  return out;
}

base::Result<std::vector<MountSecret>> mountSecrets(const compose::Project& project) {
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
      ZV_ASSIGN_OR_RETURN(std::string value, resolveSecretValue(name, project.workingDir, it->second));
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

base::Result<std::string> configContent(std::string_view name, std::string_view projectDir,
                                        const compose::FileObject& decl) {
  if (!decl.file.empty()) {
    auto data = base::readFile(joinToProject(projectDir, decl.file));
    if (!data.ok()) {
      base::Error err = data.error();
      return base::wrapf(err, "config {}: {}", base::quote(name), err.message());
    }
    return std::move(*data);
  }
  if (!decl.environment.empty()) {
    auto v = lookupEnv(decl.environment);
    if (!v)
      return base::errorf("config {}: environment variable {} is not set", base::quote(name),
                          base::quote(decl.environment));
    return std::move(*v);
  }
  return base::errorf(
      "config {}: declared with neither content:, file: nor environment: \u2014 zv has no bytes "
      "to send",
      base::quote(name));
}

base::Status inlineConfigs(compose::Project& project) {
  for (const auto& name : mountedConfigNames(project)) {
    auto it = project.configs.find(name);
    if (it == project.configs.end() || it->second.external) continue;
    compose::FileObject& decl = it->second;
    if (!decl.file.empty() || !decl.environment.empty() || !decl.content) {
      ZV_ASSIGN_OR_RETURN(std::string text, configContent(name, project.workingDir, decl));
      decl.content = std::move(text);
    }
    decl.file.clear();
    decl.environment.clear();
  }
  return {};
}

}  // namespace zv::bundle
