#include "cli/resolve.h"

#include <filesystem>

#include "cli/root.h"
#include "detect/detect.h"

namespace zv::cli {

std::string workingDir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string(".") : p.string();
}

std::pair<std::string, std::string> resolveApp(const Command& cmd, const Settings& settings,
                                               const std::string& appOption) {
  if (!fromProject(cmd, "app")) return {appOption, "flag"};
  if (const auto& p = settings.project; !p.App.empty()) return {p.App, "project file"};
  if (std::string name = detect::AppName(workingDir()); !name.empty()) return {name, "directory"};
  return {"", ""};
}

std::pair<std::string, std::string> resolveDeployment(const Command& cmd, const Settings& settings,
                                                      const std::string& deploymentOption) {
  if (!fromProject(cmd, "deployment")) return {deploymentOption, "flag"};
  if (const auto& p = settings.project; !p.Deployment.empty()) return {p.Deployment, "project file"};
  if (std::string name = detect::Deployment(workingDir()); !name.empty()) return {name, "branch"};
  return {"", ""};
}

std::string annotate(const std::string& source) {
  if (source == "project file") return "  (from .zv.yml)";
  if (source == "directory" || source == "branch") return "  (from " + source + ")";
  return "";
}

}  // namespace zv::cli
