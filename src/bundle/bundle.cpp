// LoadSelected reads as its list of steps: load, narrow, inline configs, resolve
// mounted secrets, render, then pack each build in service-name order. The YAML is
// rendered before any build secret is read, so no secret value can reach it; the
// loader leaves secret content out of the rendering as well.
#include "bundle/bundle.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "base/fs.h"
#include "base/text.h"

namespace zv::bundle {
namespace {

namespace fs = std::filesystem;

// Relative path from base to target by path elements alone; "" when there is none.
std::string relativeTo(const std::string& base, const std::string& target) {
  fs::path rel = fs::path(target).lexically_relative(fs::path(base));
  return rel.string();
}

// True when rel (lexically normal) climbs out of its base or is empty.
bool leavesBase(const fs::path& rel) { return rel.empty() || *rel.begin() == ".."; }

// Fails when the service's build context is a remote reference, which cannot be packed.
base::Status checkLocalContext(const compose::Service& service) {
  if (!service.build || !compose::IsReferenceContext(service.build->context)) return {};
  return base::errorf(
      "service {}: build context {} is a remote reference \u2014 zv uploads local build contexts only",
      base::quote(service.name), base::quote(service.build->context));
}

// Fails unless the service's Dockerfile (an inline one passes) is a regular file
// inside its build context that .dockerignore keeps: the platform builds from the
// packed context alone. A context that cannot be resolved is left to packing.
base::Status checkDockerfile(const base::Context& ctx, const compose::Service& service) {
  if (!service.build || !service.build->dockerfileInline.empty()) return {};
  const std::string& contextDir = service.build->context;
  const std::string& written = service.build->dockerfile;
  std::error_code ec;
  const fs::path root = fs::canonical(contextDir, ec);
  if (ec) return {};  // packing reports the context itself
  auto fail = [&](std::string_view what, std::string_view tail = "") {
    return base::errorf("service {}: Dockerfile {} {} {}{}", base::quote(service.name), base::quote(written),
                        what, base::quote(contextDir), tail);
  };
  constexpr std::string_view kOnlyContext = "; zv uploads only the build context";
  const fs::path full = fs::path(written).is_absolute() ? fs::path(written) : fs::path(contextDir) / written;
  const fs::path rel = full.lexically_normal().lexically_relative(fs::path(contextDir).lexically_normal());
  struct stat st;
  if (::stat(full.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      return leavesBase(rel) ? fail("lies outside the build context", kOnlyContext)
                             : fail("does not exist in the build context");
    base::Error err = base::pathError("stat", full.string(), errno);
    return base::wrapf(err, "service {}: Dockerfile {}: {}", base::quote(service.name), base::quote(written),
                       err.message());
  }
  // Judged by where it really is: a link inside the context may lead out of it.
  const fs::path realRel = fs::canonical(full, ec).lexically_relative(root);
  if (ec || leavesBase(realRel)) return fail("lies outside the build context", kOnlyContext);
  if (!S_ISREG(st.st_mode))
    return base::errorf("service {}: Dockerfile {} is not a regular file", base::quote(service.name),
                        base::quote(written));
  // The top-level Dockerfile is packed whatever the rules say; any other is not.
  const std::string relText = (leavesBase(rel) ? realRel : rel).generic_string();
  if (relText == "Dockerfile") return {};
  auto rules = loadDockerignore(ctx, contextDir);
  if (!rules.ok() || !rules->has_value()) return {};  // packing reports a bad .dockerignore
  if ((*rules)->matchesOrParentMatches(relText))
    return fail("is left out by the .dockerignore of the build context", kOnlyContext);
  return {};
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
  ZV_TRY(inlineConfigs(ctx, project));
  ZV_ASSIGN_OR_RETURN(std::vector<MountSecret> mounted, mountSecrets(ctx, project));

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
  // Nothing is packed for a project that cannot be uploaded.
  for (const compose::Service* service : builds) ZV_TRY(checkLocalContext(*service));

  const int count = static_cast<int>(builds.size());
  for (int k = 0; k < count; ++k) {
    if (ctx.done()) return ctx.err();
    const compose::Service& service = *builds[static_cast<size_t>(k)];
    Context c;
    c.Service = service.name;
    c.ContextDir = service.build->context;  // the loader made it absolute
    // An inline Dockerfile names no file; the manifest still says the default.
    c.Dockerfile = service.build->dockerfileInline.empty() ? service.build->dockerfile : compose::kDefaultDockerfile;
    c.DockerfileInline = service.build->dockerfileInline;
    if (progress) progress(service.name, k, count);
    ZV_TRY(checkDockerfile(ctx, service));

    auto packed = packContext(ctx, c.ContextDir, packOptions);
    if (ctx.done()) return ctx.err();
    if (!packed.ok()) {
      base::Error err = packed.error();
      return base::wrapf(err, "service {} build context: {}", base::quote(service.name), err.message());
    }
    c.SHA256 = std::move(packed->digest);
    c.TarGz = std::move(packed->archive);

    c.RelContext = relativeTo(b.ProjectDir, c.ContextDir);
    if (c.RelContext.empty()) c.RelContext = c.ContextDir;

    auto extra = additionalContexts(ctx, service, packOptions);
    if (ctx.done()) return ctx.err();
    if (!extra.ok()) {
      base::Error err = extra.error();
      return base::wrapf(err, "service {} additional build context: {}", base::quote(service.name),
                         err.message());
    }
    c.AdditionalContexts = std::move(*extra);

    auto secrets = buildSecrets(ctx, project, service);
    if (!secrets.ok()) {
      base::Error err = secrets.error();
      return base::wrapf(err, "service {} build secret: {}", base::quote(service.name), err.message());
    }
    c.Secrets = std::move(*secrets);
    b.Contexts.push_back(std::move(c));
  }
  return b;
}

}  // namespace zv::bundle
