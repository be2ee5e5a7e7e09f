// LoadSelected reads as its list of steps: load, narrow, inline configs, resolve
// mounted secrets, render, check every build, then pack each build in service-name
// order. The YAML is rendered before any build secret is read, so no secret value
// can reach it; the loader leaves secret content out of the rendering as well.
// A context is packed once per distinct directory and kept paths: projects whose
// services all build from one directory would otherwise hold one copy per service.
#include "bundle/bundle.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "base/file_info.h"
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

// What the check of one service's Dockerfile found: why it cannot be used (without
// the service's name), or the paths inside the context that name it.
struct DockerfileCheck {
  std::string problem;            // "" when usable
  base::Error cause;              // an unexpected failure behind the problem
  std::vector<std::string> keep;  // "/"-separated, relative to the context
};

// The platform builds from the packed context alone, so the Dockerfile (an inline
// one passes) must be a regular file inside it. It is packed whatever .dockerignore
// says, under the name the build uses and, for a link, where it leads. A context
// that cannot be resolved is left to packing.
DockerfileCheck checkDockerfile(const compose::Service& service) {
  DockerfileCheck out;
  if (!service.build || !service.build->dockerfileInline.empty()) return out;
  const std::string& contextDir = service.build->context;
  const std::string& written = service.build->dockerfile;
  std::error_code ec;
  const fs::path root = fs::canonical(contextDir, ec);
  if (ec) return out;
  auto fail = [&](std::string_view what, std::string_view tail = "") {
    out.problem =
        fmt::format("Dockerfile {} {} {}{}", base::quote(written), what, base::quote(contextDir), tail);
    return out;
  };
  constexpr std::string_view kOnlyContext = "; zv uploads only the build context";
  const fs::path full = fs::path(written).is_absolute() ? fs::path(written) : fs::path(contextDir) / written;
  const fs::path rel = full.lexically_normal().lexically_relative(fs::path(contextDir).lexically_normal());
  auto st = base::Stat(full.string());
  if (!st.ok()) {
    const auto* pe = base::as<base::PathError>(st.error());
    if (pe && (pe->errnum() == ENOENT || pe->errnum() == ENOTDIR))
      return leavesBase(rel) ? fail("lies outside the build context", kOnlyContext)
                             : fail("does not exist in the build context");
    out.cause = st.error();
    out.problem = fmt::format("Dockerfile {}: {}", base::quote(written), out.cause.message());
    return out;
  }
  // Judged by where it really is: a link inside the context may lead out of it.
  const fs::path realRel = fs::canonical(full, ec).lexically_relative(root);
  if (ec || leavesBase(realRel)) return fail("lies outside the build context", kOnlyContext);
  if (st->type != base::FileType::kRegular) {
    out.problem = fmt::format("Dockerfile {} is not a regular file", base::quote(written));
    return out;
  }
  if (!leavesBase(rel)) out.keep.push_back(rel.generic_string());
  out.keep.push_back(realRel.generic_string());
  return out;
}

// One error for every service whose Dockerfile cannot be used, so that a project
// is not refused one service per run; services with the same problem share a line.
base::Status checkDockerfiles(const std::vector<const compose::Service*>& builds,
                              std::vector<DockerfileCheck>& checks) {
  struct Refusal {
    std::string problem;
    base::Error cause;
    std::vector<std::string> services;
  };
  std::vector<Refusal> refusals;
  size_t refused = 0;
  for (const compose::Service* service : builds) {
    DockerfileCheck check = checkDockerfile(*service);
    if (!check.problem.empty()) {
      auto it = std::find_if(refusals.begin(), refusals.end(),
                             [&](const Refusal& r) { return r.problem == check.problem; });
      if (it == refusals.end()) it = refusals.insert(refusals.end(), Refusal{check.problem, check.cause, {}});
      it->services.push_back(base::quote(service->name));
      ++refused;
    }
    checks.push_back(std::move(check));
  }
  if (refusals.empty()) return {};
  auto line = [](const Refusal& r) {
    return fmt::format("{} {}: {}", r.services.size() == 1 ? "service" : "services",
                       base::Join(r.services, ", "), r.problem);
  };
  std::string msg;
  if (refusals.size() == 1) {
    msg = line(refusals[0]);
  } else {
    msg = fmt::format("the Dockerfiles of {} services cannot be used:", refused);
    for (const Refusal& r : refusals) msg += "\n  " + line(r);
  }
  // The first unexpected failure stays reachable behind the message.
  for (const Refusal& r : refusals)
    if (r.cause) return base::wrapped(std::move(msg), r.cause);
  return base::newError(std::move(msg));
}

// The paths packing must keep for a build that .dockerignore would leave out: the
// Dockerfile and .dockerignore itself. Only those the rules exclude change the
// archive, so only they count; a context whose rules cannot be read is left to packing.
std::vector<std::string> keptPaths(const base::Context& ctx, const std::string& contextDir,
                                   const std::vector<std::string>& dockerfile) {
  auto rules = loadDockerignore(ctx, contextDir);
  if (!rules.ok() || !rules->has_value()) return {};
  std::vector<std::string> keep;
  for (const std::string& p : dockerfile)
    if (p != "Dockerfile" && (*rules)->matchesOrParentMatches(p)) keep.push_back(p);
  if ((*rules)->matchesOrParentMatches(".dockerignore")) keep.push_back(".dockerignore");
  return keep;
}

// The project's unset variables with files shown from the project directory, and
// whether the .env beside the first Compose file defines each.
std::vector<UnsetVariable> unsetVariables(const base::Context& ctx, const compose::Project& project) {
  std::vector<UnsetVariable> out;
  if (project.unsetVariables.empty()) return out;
  std::set<std::string> dotEnv;
  // Advice only: a .env that cannot be read defines nothing here.
  if (auto vars = compose::ReadEnvFile(ctx, (fs::path(project.workingDir) / ".env").string()); vars.ok())
    for (const auto& [k, _] : *vars) dotEnv.insert(k);
  for (const compose::UnsetVariable& u : project.unsetVariables) {
    std::string file = u.file;
    if (!file.empty() && !project.workingDir.empty()) {
      const fs::path rel = fs::path(file).lexically_relative(project.workingDir);
      if (!leavesBase(rel)) file = rel.string();
    }
    out.push_back(UnsetVariable{u.name, std::move(file), u.line, dotEnv.count(u.name) > 0});
  }
  return out;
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

std::vector<std::string> Bundle::InterpolationNotes() const {
  std::vector<std::string> out;
  std::vector<std::string> inDotEnv;
  for (const UnsetVariable& u : UnsetVariables) {
    std::string where = base::EscapeControls(u.File);
    if (u.Line > 0) where += fmt::format(":{}", u.Line);
    out.push_back(fmt::format("warning: variable {} is not set and is interpolated as an empty string{}",
                              u.Name, where.empty() ? "" : " (first use: " + where + ")"));
    if (u.InDotEnv) inDotEnv.push_back(u.Name);
  }
  if (!inDotEnv.empty())
    out.push_back(
        fmt::format("note: .env is not used for ${{\u2026}} interpolation \u2014 zv interpolates from the "
                    "process environment "
                    "only; export {} or pass {} in the environment",
                    base::Join(inDotEnv, ", "), inDotEnv.size() == 1 ? "it" : "them"));
  return out;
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
  std::vector<DockerfileCheck> dockerfiles;
  ZV_TRY(checkDockerfiles(builds, dockerfiles));
  b.UnsetVariables = unsetVariables(ctx, project);

  // Services on one context (same directory, same kept paths) share one archive.
  PackCache packs;

  const int count = static_cast<int>(builds.size());
  for (int k = 0; k < count; ++k) {
    if (ctx.done()) return ctx.err();
    const compose::Service& service = *builds[static_cast<size_t>(k)];
    Context c;
    c.Service = service.name;
    c.ContextDir = service.build->context;  // the loader made it absolute
    // An inline Dockerfile names no file; the manifest still says the default.
    c.Dockerfile =
        service.build->dockerfileInline.empty() ? service.build->dockerfile : compose::kDefaultDockerfile;
    c.DockerfileInline = service.build->dockerfileInline;
    c.Args = service.build->args;
    if (progress) progress(service.name, k, count);

    const std::vector<std::string> keep =
        keptPaths(ctx, c.ContextDir, dockerfiles[static_cast<size_t>(k)].keep);
    auto packed = packs.pack(ctx, c.ContextDir, keep, packOptions);
    if (ctx.done()) return ctx.err();
    if (!packed.ok()) {
      base::Error err = packed.error();
      return base::wrapf(err, "service {} build context: {}", base::quote(service.name), err.message());
    }
    c.SHA256 = std::move(packed->digest);
    c.TarGz = std::move(packed->archive);
    c.Largest = std::move(packed->largest);

    c.RelContext = relativeTo(b.ProjectDir, c.ContextDir);
    if (c.RelContext.empty()) c.RelContext = c.ContextDir;

    auto extra = additionalContexts(ctx, service, packOptions, &packs);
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
