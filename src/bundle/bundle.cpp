// LoadSelected reads as its list of steps: load, narrow, inline configs, resolve
// mounted secrets, render, then pack each build in service-name order. The YAML is
// rendered before any build secret is read, so no secret value can reach it; the
// loader leaves secret content out of the rendering as well.
#include "bundle/bundle.h"

#include <filesystem>
#include <utility>

#include "base/text.h"

namespace zv::bundle {
namespace {

namespace fs = std::filesystem;

std::string joinToProject(const std::string& projectDir, const std::string& dir) {
  fs::path p(dir);
  if (p.is_absolute()) return dir;
  return (fs::path(projectDir) / p).lexically_normal().string();
}

// Relative path from base to target by path elements alone; "" when there is none.
std::string relativeTo(const std::string& base, const std::string& target) {
  fs::path rel = fs::path(target).lexically_relative(fs::path(base));
  return rel.string();
}

ServiceConfig serviceConfigOf(const compose::Service& s) {
  ServiceConfig c;
  c.name = s.name;
  if (s.build) c.build = BuildSection{s.build->context, s.build->dockerfile, s.build->additionalContexts};
  return c;
}

}  // namespace

base::Status Selection::Validate() const {
  if (!Profile.empty() && !OnlyServices.empty())
    return base::newError(
        "--profile and --service cannot be used together: use --profile to pick a group the "
        "compose file defines, or --service to name services one by one");
  return {};
}

int64_t Bundle::Size() const {
  int64_t n = static_cast<int64_t>(ComposeYAML.size());
  for (const auto& c : Contexts) {
    n += static_cast<int64_t>(c.TarGz.size());
    for (const auto& s : c.Secrets) n += static_cast<int64_t>(s.Value.size());
  }
  for (const auto& m : MountSecrets) n += static_cast<int64_t>(m.Value.size());
  return n;
}

std::string listOf(const std::set<std::string>& names) {
  if (names.empty()) return "none";
  std::string out;
  for (const auto& n : names) {  // std::set<std::string>: byte order
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

std::string dockerfileOf(const compose::Service& service) {
  if (service.build && !service.build->dockerfile.empty()) return service.build->dockerfile;
  return "Dockerfile";
}

base::Result<compose::Project> narrow(compose::Project project, const std::string& profile,
                                      const std::vector<std::string>& services) {
  if (!profile.empty()) {
    std::set<std::string> profiles;
    for (const auto* group : {&project.services, &project.disabledServices})
      for (const auto& [_, s] : *group) profiles.insert(s.profiles.begin(), s.profiles.end());
    if (!profiles.count(profile))
      return base::errorf("no service has the profile {}; the compose file defines {}", base::quote(profile),
                          listOf(profiles));
    return compose::DropUnusedResources(std::move(project));
  }
  std::set<std::string> known;
  for (const auto& [name, _] : project.services) known.insert(name);
  std::vector<std::string> names;
  std::set<std::string> taken;
  for (const auto& name : services) {
    if (!known.count(name))
      return base::errorf("no service named {}; the compose file defines {}", base::quote(name),
                          listOf(known));
    if (taken.insert(name).second) names.push_back(name);
  }
  auto selected = compose::SelectServices(project, names);
  if (!selected.ok()) return base::wrap("select services", selected.error());
  return compose::DropUnusedResources(std::move(*selected));
}

base::Result<Bundle> LoadSelected(const base::Context& ctx, const std::vector<std::string>& files,
                                  const PackProgress& progress, const Selection& selection) {
  return LoadSelected(ctx, files, progress, selection, PackOptions{});
}

base::Result<Bundle> LoadSelected(const base::Context& ctx, const std::vector<std::string>& files,
                                  const PackProgress& progress, const Selection& selection,
                                  const PackOptions& packOptions) {
  ZV_TRY(selection.Validate());

  // No working directory, project name or env file: the loader settles them from the
  // files and the process environment. Profiles come from the selection alone; "*"
  // lets --service name a service of any profile.
  compose::OptionSettings settings;
  if (!selection.Profile.empty())
    settings.profiles = {selection.Profile};
  else if (selection.Partial())
    settings.profiles = {"*"};
  auto options = compose::NewLoadOptions(files, settings);
  if (!options.ok()) return base::wrap("compose options", options.error());

  auto loaded = compose::Load(ctx, *options);
  if (!loaded.ok()) return base::wrap("load compose project", loaded.error());
  compose::Project project = std::move(*loaded);

  if (selection.Partial()) {
    ZV_ASSIGN_OR_RETURN(project, narrow(std::move(project), selection.Profile, selection.OnlyServices));
  }
  ZV_TRY(inlineConfigs(project));
  ZV_ASSIGN_OR_RETURN(std::vector<MountSecret> mounted, mountSecrets(project));

  auto yaml = compose::Render(project);
  if (!yaml.ok()) return base::wrap("marshal compose", yaml.error());

  Bundle b;
  b.ProjectName = project.name;
  b.ProjectDir = project.workingDir;
  b.ComposeYAML = std::move(*yaml);
  b.Partial = selection.Partial();
  b.MountSecrets = std::move(mounted);

  std::vector<const compose::Service*> builds;
  for (const auto& [name, service] : project.services) {  // std::map: byte order
    b.ServiceNames.push_back(name);
    if (service.build)
      builds.push_back(&service);
    else if (!service.image.empty())
      b.PullImages.push_back(ImageService{name, service.image});
  }

  const int count = static_cast<int>(builds.size());
  for (int k = 0; k < count; ++k) {
    // Packing reads whole trees; an interrupt is honoured between contexts.
    if (ctx.done()) return ctx.err();
    const compose::Service& service = *builds[static_cast<size_t>(k)];
    Context c;
    c.Service = service.name;
    c.ContextDir = joinToProject(b.ProjectDir, service.build->context);
    if (progress) progress(service.name, k, count);

    auto packed = packContext(c.ContextDir, packOptions);
    if (!packed.ok()) {
      base::Error err = packed.error();
      return base::wrapf(err, "service {} build context: {}", base::quote(service.name), err.message());
    }
    if (ctx.done()) return ctx.err();
    c.SHA256 = std::move(packed->digest);
    c.TarGz = std::move(packed->archive);

    c.RelContext = relativeTo(b.ProjectDir, c.ContextDir);
    if (c.RelContext.empty()) c.RelContext = c.ContextDir;

    auto extra = additionalContexts(b.ProjectDir, serviceConfigOf(service), packOptions);
    if (!extra.ok()) {
      base::Error err = extra.error();
      return base::wrapf(err, "service {} additional build context: {}", base::quote(service.name),
                         err.message());
    }
    c.AdditionalContexts = std::move(*extra);

    auto secrets = buildSecrets(project, service);
    if (!secrets.ok()) {
      base::Error err = secrets.error();
      return base::wrapf(err, "service {} build secret: {}", base::quote(service.name), err.message());
    }
    c.Secrets = std::move(*secrets);
    c.Dockerfile = dockerfileOf(service);
    b.Contexts.push_back(std::move(c));
  }
  return b;
}

}  // namespace zv::bundle
