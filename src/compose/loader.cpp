// Loading a Compose project, file by file: read → interpolate → include →
// extends → canonical form → merge into the model so far. After the last
// file, Loader::finish turns the merged tree into the typed model in named
// steps (project name, sections, normalised services, profiles, checks,
// resource names).
//
// Why the caches: a file included from several places, or an include entry
// repeated (twenty files each including the next twice), would otherwise be
// read and loaded once per path through the include graph, which grows
// exponentially. A file is read and parsed once per load, and an include
// entry with the same files, directory and environment reuses the tree it
// loaded to, which is what loading it again would give. Merging that tree
// twice still appends its lists twice, as before, so an included tree is
// bounded like a document (kMaxNodes).
#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"
#include "compose/compose.h"
#include "compose/internal.h"
#include "compose/interpolate.h"
#include "compose/yaml_read.h"

extern char** environ;

namespace zv::compose {
namespace fs = std::filesystem;

namespace {

const char* const kDefaultFiles[] = {"compose.yaml", "compose.yml", "docker-compose.yml", "docker-compose.yaml"};
const char* const kOverrideFiles[] = {"compose.override.yml", "compose.override.yaml",
                                      "docker-compose.override.yml", "docker-compose.override.yaml"};

std::string dirOf(const std::string& path) { return fs::path(path).parent_path().string(); }

std::string absolute(const std::string& p, const std::string& base) {
  fs::path path(p);
  if (path.is_relative()) path = fs::path(base) / path;
  return path.lexically_normal().string();
}

std::string currentDir() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  return ec ? std::string(".") : p.string();
}

bool validName(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

bool validProjectName(const std::string& s) {
  if (s.empty() || !(std::islower(static_cast<unsigned char>(s[0])) || std::isdigit(static_cast<unsigned char>(s[0]))))
    return false;
  for (char c : s)
    if (!(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9') && c != '-' && c != '_') return false;
  return true;
}

std::string normaliseProjectName(const std::string& s) {
  std::string out;
  for (char c : s) {
    char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '_' || l == '-') out.push_back(l);
  }
  size_t b = out.find_first_not_of("_-");
  return b == std::string::npos ? std::string() : out.substr(b);
}

const std::set<std::string>& topLevelKeys() {
  static const std::set<std::string> k = {"version", "name",    "include", "services", "models",
                                          "networks", "volumes", "secrets", "configs"};
  return k;
}

// Nodes in v, counting no further than limit + 1.
size_t countNodes(const Value& v, size_t limit) {
  size_t n = 1;
  for (const Value& i : v.items()) {
    if (n > limit) break;
    n += countNodes(i, limit - n);
  }
  for (const auto& [k, c] : v.entries()) {
    if (n > limit) break;
    n += countNodes(c, limit - n);
  }
  return n;
}

// What one `include` entry loads: its files, its project directory and the
// environment it interpolates with. Equal keys load equal trees.
struct IncludeKey {
  std::vector<std::string> paths;
  std::string projectDir;
  std::map<std::string, std::string> env;
  friend auto operator<=>(const IncludeKey&, const IncludeKey&) = default;
};

struct IncludeTree {
  Value tree;
  std::set<std::string> files;  // every file read to build it, includes included
};

class Loader {
 public:
  Loader(const base::Context& ctx, const LoadOptions& opts) : ctx_(ctx), opts_(opts) {}

  base::Result<Project> run() {
    if (opts_.files.empty()) return base::newError("no configuration file provided: not found");
    Value root = Value::Map();
    for (const ConfigFile& f : opts_.files) {
      if (ctx_.done()) return ctx_.err();
      ZV_TRY(loadFile(root, f.path, f.content, opts_.workingDir, opts_.environment, false));
    }
    return finish(std::move(root));
  }

 private:
  // One file's documents, checked but not interpolated.
  base::Result<std::vector<Value>> read(const std::string& path, const std::optional<std::string>& content) {
    std::string text;
    if (content) {
      text = *content;
    } else {
      ZV_ASSIGN_OR_RETURN(text, base::ReadRegularFile(ctx_, path, kMaxComposeFileBytes));
    }
    auto file = std::make_shared<const std::string>(path);
    ZV_ASSIGN_OR_RETURN(std::vector<Value> docs, ParseDocuments(text, file));
    for (Value& d : docs) {
      if (d.isNull()) d = Value::Map();
      if (!d.isMap()) return errorAt(d, "top-level object must be a mapping");
      for (const auto& [k, v] : d.entries())
        if (!topLevelKeys().count(k) && k.rfind("x-", 0) != 0)
          return errorAt(v, fmt::format("additional property {} is not allowed", base::quote(k)));
      for (const char* s : {"services", "networks", "volumes", "secrets", "configs"})
        if (Value* v = d.find(s); v && !v->isNull() && !v->isMap())
          return errorAt(*v, fmt::format("{} must be a mapping", s));
    }
    return docs;
  }

  // One file's documents, each interpolated, as raw trees. Files included or
  // extended from are read and parsed once per load and copied per use; the
  // files the options name are read once anyway and not kept.
  base::Result<std::vector<Value>> parse(const std::string& path, const std::optional<std::string>& content,
                                         const std::map<std::string, std::string>& env, bool keep) {
    std::vector<Value> docs;
    if (!keep) {
      ZV_ASSIGN_OR_RETURN(docs, read(path, content));
    } else if (auto it = parsed_.find(path); it != parsed_.end()) {
      docs = it->second;
    } else {
      ZV_ASSIGN_OR_RETURN(std::vector<Value> raw, read(path, std::nullopt));
      docs = parsed_.emplace(path, std::move(raw)).first->second;
    }
    if (opts_.interpolate)
      for (Value& d : docs)
        ZV_TRY(InterpolateTree(d, env, "",
                               [this](const std::string& name, const Mark& at) { noteUnset(name, at); }));
    return docs;
  }

  // Keeps the first use of each unset variable; later files and lines repeat it.
  void noteUnset(const std::string& name, const Mark& at) {
    if (!unsetNames_.insert(name).second) return;
    unset_.push_back(UnsetVariable{name, at.file ? *at.file : std::string(), at.line});
  }

  base::Status loadFile(Value& root, const std::string& path, const std::optional<std::string>& content,
                        const std::string& projectDir, const std::map<std::string, std::string>& env,
                        bool included) {
    if (ctx_.done()) return ctx_.err();
    loaded_.push_back(path);
    ZV_ASSIGN_OR_RETURN(std::vector<Value> docs, parse(path, content, env, included));
    PathContext pctx{projectDir, opts_.resolvePaths, &env, &portBudget_};
    for (Value& d : docs) {
      if (Value* inc = d.find("include")) {
        ZV_TRY(applyInclude(root, *inc, path, projectDir, env));
        d.erase("include");
      }
      Value canon = Value::Map();
      if (const Value* n = d.find("name"); n && n->isScalar() && !n->str().empty()) canon.set("name", *n);
      if (const Value* services = d.find("services"); services && services->isMap()) {
        Value out = Value::Map();
        for (const auto& [name, raw] : services->entries()) {
          if (raw.tag() == "!reset") {
            out.entries().emplace_back(name, raw);
            continue;
          }
          std::vector<std::string> chain;
          ZV_ASSIGN_OR_RETURN(Value svc, resolveService(name, *services, path, pctx, env, chain));
          svc.setTag(raw.tag());
          out.entries().emplace_back(name, std::move(svc));
        }
        out.setTag(services->tag());
        canon.set("services", std::move(out));
      }
      for (const char* section : {"networks", "volumes", "secrets", "configs"}) {
        const Value* sec = d.find(section);
        if (!sec || !sec->isMap()) continue;
        Value out = Value::Map();
        for (const auto& [name, raw] : sec->entries()) {
          Value r = raw;
          ZV_TRY(CanonicalResource(section, name, r, pctx));
          out.entries().emplace_back(name, std::move(r));
        }
        out.setTag(sec->tag());
        canon.set(section, std::move(out));
      }
      for (const auto& [k, v] : d.entries())
        if (k.rfind("x-", 0) == 0 || k == "models") canon.set(k, v);
      std::vector<std::string> at;
      MergeInto(root, std::move(canon), at);
    }
    return {};
  }

  base::Status applyInclude(Value& root, const Value& inc, const std::string& path, const std::string& projectDir,
                            const std::map<std::string, std::string>& env) {
    if (!inc.isSeq()) return errorAt(inc, "include must be a list");
    for (const Value& entry : inc.items()) {
      std::vector<std::string> paths;
      std::string subDir;
      std::vector<std::string> envFiles;
      if (entry.isScalar()) {
        paths.push_back(entry.str());
      } else if (entry.isMap()) {
        const Value* p = entry.find("path");
        if (!p) return errorAt(entry, "include entry needs a path");
        if (p->isScalar()) paths.push_back(p->str());
        else if (p->isSeq())
          for (const Value& i : p->items()) paths.push_back(scalarText(i));
        if (const Value* d = entry.find("project_directory")) subDir = scalarText(*d);
        if (const Value* e = entry.find("env_file")) {
          if (e->isScalar()) envFiles.push_back(e->str());
          else if (e->isSeq())
            for (const Value& i : e->items()) envFiles.push_back(scalarText(i));
        }
      } else {
        return errorAt(entry, "include entries must be strings or mappings");
      }
      if (paths.empty() || paths[0].empty()) return errorAt(entry, "include entry needs a path");
      PathContext pctx{projectDir, true, &env};
      for (auto& p : paths) p = resolvePath(pctx, p);
      subDir = subDir.empty() ? dirOf(paths[0]) : resolvePath(pctx, subDir);
      std::map<std::string, std::string> subEnv = env;
      for (const auto& ef : envFiles) {
        std::string efPath = resolvePath(pctx, ef);
        auto vars = ReadEnvFile(ctx_, efPath);
        if (!vars.ok())
          return isNotFound(vars.error()) ? base::errorf("env file {} not found", efPath) : vars.error();
        for (auto& [k, v] : *vars) subEnv.emplace(k, v);  // the process environment wins
      }
      for (const auto& p : paths)
        if (p == path || std::find(includeChain_.begin(), includeChain_.end(), p) != includeChain_.end()) {
          std::string chain;
          for (const auto& c : includeChain_) chain += c + " -> ";
          return errorAt(entry, fmt::format("include cycle detected: {}{} -> {}", chain, path, p));
        }
      IncludeKey key{paths, subDir, std::move(subEnv)};
      if (auto it = included_.find(key); it != included_.end() && !reachesChain(it->second.files, path)) {
        loaded_.insert(loaded_.end(), it->second.files.begin(), it->second.files.end());
        std::vector<std::string> at;
        MergeInto(root, it->second.tree, at);
        continue;
      }
      size_t firstLoaded = loaded_.size();
      Value sub = Value::Map();
      for (const auto& p : paths) {
        std::error_code ec;
        if (!fs::exists(p, ec)) return errorAt(entry, fmt::format("include {}: no such file", p));
        includeChain_.push_back(path);
        base::Status st = loadFile(sub, p, std::nullopt, subDir, key.env, true);
        includeChain_.pop_back();
        ZV_TRY(st);
      }
      if (countNodes(sub, kMaxNodes) > kMaxNodes)
        return errorAt(entry, fmt::format("include {} expands to more than {} nodes", paths[0], kMaxNodes));
      sub.erase("name");
      IncludeTree& done = included_[std::move(key)];
      done.tree = std::move(sub);
      done.files.insert(loaded_.begin() + static_cast<std::ptrdiff_t>(firstLoaded), loaded_.end());
      std::vector<std::string> at;
      MergeInto(root, done.tree, at);
    }
    return {};
  }

  // True when a tree built from `files` read the including file or one of
  // its includers: loading it again must then report the cycle.
  bool reachesChain(const std::set<std::string>& files, const std::string& path) const {
    if (files.count(path)) return true;
    for (const auto& c : includeChain_)
      if (files.count(c)) return true;
    return false;
  }

  base::Result<Value> resolveService(const std::string& name, const Value& services, const std::string& file,
                                     const PathContext& pctx, const std::map<std::string, std::string>& env,
                                     std::vector<std::string>& chain) {
    const Value* raw = services.find(name);
    if (!raw) return base::errorf("service {} not found", base::quote(name));
    std::string id = file + ":" + name;
    if (std::find(chain.begin(), chain.end(), id) != chain.end()) {
      std::string text;
      for (const auto& c : chain) text += c + " -> ";
      return errorAt(*raw, fmt::format("Circular reference: {}{}", text, id));
    }
    if (chain.size() > 64) return errorAt(*raw, "extends nested too deeply");
    Value svc = raw->isNull() ? Value::Map() : *raw;
    if (svc.isNull()) svc.setMark(raw->mark());
    std::optional<Value> ext;
    if (svc.isMap())
      if (const Value* e = svc.find("extends")) {
        ext = *e;
        svc.erase("extends");
      }
    ZV_TRY(CanonicalService(name, svc, pctx));
    if (!ext) return svc;
    std::string baseName, baseFile;
    if (ext->isScalar()) {
      baseName = ext->str();
    } else if (ext->isMap()) {
      baseName = scalarText(ext->find("service") ? *ext->find("service") : Value());
      if (const Value* f = ext->find("file")) baseFile = scalarText(*f);
    }
    if (baseName.empty()) return errorAt(*ext, fmt::format("service {}: extends needs a service", base::quote(name)));
    chain.push_back(id);
    Value base;
    if (!baseFile.empty()) {
      std::string abs = resolvePath(PathContext{dirOf(file), true, &env}, baseFile);
      std::error_code ec;
      if (!fs::exists(abs, ec))
        return errorAt(*ext, fmt::format("cannot extend service {}: {}: no such file", base::quote(name), abs));
      ZV_ASSIGN_OR_RETURN(std::vector<Value> docs, parse(abs, std::nullopt, env, true));
      Value merged = Value::Map();
      for (const Value& d : docs) {
        if (const Value* s = d.find("services"); s && s->isMap())
          for (const auto& [k, v] : s->entries()) merged.set(k, v);
      }
      if (!merged.find(baseName))
        return errorAt(*ext, fmt::format("cannot extend service {} in {}: service {} not found", base::quote(name),
                                         file, base::quote(baseName)));
      PathContext basePctx{dirOf(abs), opts_.resolvePaths, &env, &portBudget_};
      ZV_ASSIGN_OR_RETURN(base, resolveService(baseName, merged, abs, basePctx, env, chain));
    } else {
      if (!services.find(baseName))
        return errorAt(*ext, fmt::format("cannot extend service {} in {}: service {} not found", base::quote(name),
                                         file, base::quote(baseName)));
      ZV_ASSIGN_OR_RETURN(base, resolveService(baseName, services, file, pctx, env, chain));
    }
    chain.pop_back();
    // The service's own keys replace a base's !reset marks only through the merge.
    std::vector<std::string> at{"services", name};
    Value out = std::move(base);
    CleanInPlace(out);
    MergeInto(out, std::move(svc), at);
    out.setMark(svc.mark());
    return out;
  }

  base::Result<Project> finish(Value root);
  std::vector<std::string> fileNames() const;
  base::Result<std::string> settleName(const Value& root) const;
  static Sections ensureSections(Value& root);
  base::Status foldEnvFiles(Value& svc);
  base::Status normaliseServices(Sections& s);
  std::set<std::string> enabledServices(const Value& services) const;
  static base::Status nameResources(Sections& s, const std::string& project);
  Project buildModel(Value& root, Sections& s, const std::set<std::string>& enabled, std::string name);

  const base::Context& ctx_;
  const LoadOptions& opts_;
  std::vector<std::string> includeChain_;
  std::map<std::string, std::vector<Value>> parsed_;  // by path
  std::map<IncludeKey, IncludeTree> included_;
  std::vector<std::string> loaded_;  // every file loaded so far, in order, repeats kept
  size_t portBudget_ = kMaxPorts;
  std::vector<UnsetVariable> unset_;
  std::set<std::string> unsetNames_;
};

Value depEntry() {
  Value m = Value::Map();
  m.set("condition", Value::String("service_started"));
  m.set("required", Value::Plain("true"));
  return m;
}

// After the last file the merged tree becomes the project, in named steps:
// each step sees the tree as the previous one left it.
base::Result<Project> Loader::finish(Value root) {
  ZV_ASSIGN_OR_RETURN(std::string name, settleName(root));
  Sections sections = ensureSections(root);
  ZV_TRY(checkServicesDeclared(sections, fileNames()));
  ZV_TRY(normaliseServices(sections));
  std::set<std::string> enabled = enabledServices(*sections.services);
  ZV_TRY(checkReferences(sections, enabled));
  ZV_TRY(checkCycles(*sections.services, enabled));
  ZV_TRY(nameResources(sections, name));
  ZV_TRY(checkText(root));
  return buildModel(root, sections, enabled, name);
}

std::vector<std::string> Loader::fileNames() const {
  std::vector<std::string> out;
  for (const auto& f : opts_.files) out.push_back(f.path);
  return out;
}

// The options' name, else COMPOSE_PROJECT_NAME, else the files' `name`, else
// the project directory's base name made valid.
base::Result<std::string> Loader::settleName(const Value& root) const {
  std::string name = opts_.projectName;
  if (name.empty())
    if (auto it = opts_.environment.find("COMPOSE_PROJECT_NAME"); it != opts_.environment.end())
      name = it->second;
  const Value* nameNode = nullptr;
  if (name.empty())
    if ((nameNode = root.find("name"))) name = scalarText(*nameNode);
  if (name.empty()) name = normaliseProjectName(fs::path(opts_.workingDir).filename().string());
  if (name.empty()) return base::newError("project name must not be empty");
  if (!validProjectName(name))
    return errorAt(nameNode ? *nameNode : Value(), fmt::format(
        "invalid project name {}: must consist only of lowercase alphanumeric characters, hyphens, and underscores "
        "as well as start with a letter or number",
        base::quote(name)));
  return name;
}

// Every section exists (as a mapping) before any pointer into root is taken.
Sections Loader::ensureSections(Value& root) {
  for (const char* s : {"services", "networks", "volumes", "secrets", "configs"})
    if (Value* v = root.find(s); !v || !v->isMap()) root.set(s, Value::Map());
  return Sections{root.find("services"), root.find("networks"), root.find("volumes"), root.find("secrets"),
                  root.find("configs")};
}

// env_file contents, under the service's own environment (which wins).
base::Status Loader::foldEnvFiles(Value& svc) {
  const Value* ef = svc.find("env_file");
  if (!ef || !ef->isSeq()) return {};
  Value env = svc.find("environment") ? *svc.find("environment") : Value::Map();
  if (!env.isMap()) env = Value::Map();
  std::vector<Value::Entry> fromFiles;
  for (const Value& e : ef->items()) {
    std::string path = scalarText(e.find("path") ? *e.find("path") : Value());
    bool required = !e.find("required") || scalarText(*e.find("required")) != "false";
    auto vars = ReadEnvFile(ctx_, path);
    if (!vars.ok() && isNotFound(vars.error())) {
      if (required) return errorAt(e, fmt::format("env file {} not found", path));
      continue;
    }
    if (!vars.ok()) return errorAt(e, vars.error().message());
    for (auto& [k, v] : *vars) {
      const std::string& key = k;
      auto it =
          std::find_if(fromFiles.begin(), fromFiles.end(), [&](const auto& x) { return x.first == key; });
      if (it != fromFiles.end())
        it->second = Value::String(v);
      else
        fromFiles.emplace_back(k, Value::String(v));
    }
  }
  for (auto& [k, v] : fromFiles)
    if (!env.find(k)) env.set(k, std::move(v));
  if (!env.entries().empty()) svc.set("environment", std::move(env));
  return {};
}

// Dependencies implied by links, network_mode and volumes_from.
void addImpliedDependencies(Value& svc) {
  std::vector<std::string> implied;
  if (const Value* l = svc.find("links"); l && l->isSeq())
    for (const Value& i : l->items()) implied.push_back(scalarText(i).substr(0, scalarText(i).find(':')));
  if (const Value* nm = svc.find("network_mode"); nm && scalarText(*nm).rfind("service:", 0) == 0)
    implied.push_back(scalarText(*nm).substr(8));
  if (const Value* vf = svc.find("volumes_from"); vf && vf->isSeq())
    for (const Value& i : vf->items()) {
      std::string s = scalarText(i);
      if (s.rfind("container:", 0) == 0) continue;
      if (s.rfind("service:", 0) == 0) s = s.substr(8);
      implied.push_back(s.substr(0, s.find(':')));
    }
  if (implied.empty()) return;
  Value* d = svc.find("depends_on");
  if (!d || !d->isMap()) d = &svc.set("depends_on", Value::Map());
  for (const auto& i : implied)
    if (!d->find(i)) d->set(i, depEntry());
}

// Each service in its final shape: empty keys unset, the Dockerfile default,
// env_file folded in, the default network, implied dependencies.
base::Status Loader::normaliseServices(Sections& s) {
  bool usesDefault = false;
  for (auto& [sname, svc] : s.services->entries()) {
    if (!validName(sname)) return errorAt(svc, fmt::format("invalid service name {}", base::quote(sname)));
    if (!svc.isMap()) svc = Value::Map();
    // A key left empty is unset.
    std::erase_if(svc.entries(), [](const Value::Entry& e) { return e.second.isNull(); });
    if (Value* b = svc.find("build"); b && b->isMap()) {
      std::erase_if(b->entries(), [](const Value::Entry& e) { return e.second.isNull(); });
      if (!b->find("dockerfile") && !b->find("dockerfile_inline")) b->set("dockerfile", Value::String("Dockerfile"));
    }
    ZV_TRY(foldEnvFiles(svc));
    if (!svc.find("networks") && !svc.find("network_mode") && !svc.find("provider")) {
      Value n = Value::Map();
      n.set("default", Value());
      svc.set("networks", std::move(n));
    }
    if (const Value* n = svc.find("networks"); n && n->find("default")) usesDefault = true;
    addImpliedDependencies(svc);
  }
  if (usesDefault && !s.networks->find("default")) s.networks->set("default", Value::Map());
  return {};
}

// Services without profiles, and those with an active one ("*": any).
std::set<std::string> Loader::enabledServices(const Value& services) const {
  std::set<std::string> active(opts_.profiles.begin(), opts_.profiles.end());
  bool all = active.count("*") > 0;
  std::set<std::string> enabled;
  for (const auto& [sname, svc] : services.entries()) {
    bool on = true;
    if (const Value* pr = svc.find("profiles"); pr && pr->isSeq() && !pr->items().empty()) {
      on = all;
      for (const Value& x : pr->items())
        if (active.count(scalarText(x))) on = true;
    }
    if (on) enabled.insert(sname);
  }
  return enabled;
}

// Each resource's real name: its own, its key when external, else <project>_<key>.
base::Status Loader::nameResources(Sections& s, const std::string& project) {
  for (Value* sec : {s.networks, s.volumes, s.secrets, s.configs})
    for (auto& [k, v] : sec->entries()) {
      if (!validName(k)) return errorAt(v, fmt::format("invalid resource name {}", base::quote(k)));
      const Value* n = v.find("name");
      if (n && !scalarText(*n).empty()) continue;
      bool external = v.find("external") && scalarText(*v.find("external")) == "true";
      v.set("name", Value::String(external ? k : project + "_" + k));
    }
  return {};
}

// The typed model; the trees are consumed.
Project Loader::buildModel(Value& root, Sections& s, const std::set<std::string>& enabled, std::string name) {
  Project p;
  p.name = std::move(name);
  p.workingDir = opts_.workingDir;
  p.composeFiles = fileNames();
  p.unsetVariables = std::move(unset_);
  for (auto& [sname, svc] : s.services->entries()) {
    SortKeys(svc);
    Service service = serviceFromValue(sname, std::move(svc));
    (enabled.count(sname) ? p.services : p.disabledServices).emplace(sname, std::move(service));
  }
  for (auto& [k, v] : s.networks->entries()) {
    SortKeys(v);
    p.networks.emplace(k, resourceFromValue(v));
  }
  for (auto& [k, v] : s.volumes->entries()) {
    SortKeys(v);
    p.volumes.emplace(k, resourceFromValue(v));
  }
  for (auto& [k, v] : s.secrets->entries()) {
    SortKeys(v);
    p.secrets.emplace(k, fileObjectFromValue(v));
  }
  for (auto& [k, v] : s.configs->entries()) {
    SortKeys(v);
    FileObject f = fileObjectFromValue(v);
    // A config that names a variable takes its content from it, never from the file.
    if (!f.environment.empty()) f.content.reset();
    p.configs.emplace(k, std::move(f));
  }
  p.extensions = Value::Map();
  for (const auto& [k, v] : root.entries())
    if (k.rfind("x-", 0) == 0) p.extensions.entries().emplace_back(k, v);
  SortKeys(p.extensions);
  return p;
}

}  // namespace

std::map<std::string, std::string> ProcessEnvironment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string s(*e);
    size_t eq = s.find('=');
    if (eq == std::string::npos) continue;
    env.emplace(s.substr(0, eq), s.substr(eq + 1));
  }
  return env;
}

base::Result<LoadOptions> NewLoadOptions(const std::vector<std::string>& files, const OptionSettings& settings) {
  LoadOptions o;
  std::string cwd = settings.searchDir.empty() ? currentDir() : absolute(settings.searchDir, currentDir());
  if (files.empty()) {
    std::error_code ec;
    for (fs::path dir(cwd);; dir = dir.parent_path()) {
      std::string found;
      for (const char* n : kDefaultFiles)
        if (fs::is_regular_file(dir / n, ec)) {
          found = (dir / n).string();
          break;
        }
      if (!found.empty()) {
        o.files.push_back({found, std::nullopt});
        for (const char* n : kOverrideFiles)
          if (fs::is_regular_file(dir / n, ec)) {
            o.files.push_back({(dir / n).string(), std::nullopt});
            break;
          }
        break;
      }
      if (dir == dir.parent_path()) break;
    }
    if (o.files.empty()) return base::newError("no configuration file provided: not found");
  } else {
    for (const auto& f : files) {
      if (f.empty()) return base::newError("empty compose file name");
      o.files.push_back({absolute(f, cwd), std::nullopt});
    }
  }
  o.workingDir = dirOf(o.files[0].path);
  o.environment = settings.environment ? *settings.environment : ProcessEnvironment();
  o.profiles = settings.profiles;
  for (const auto& p : o.profiles) {
    bool ok = p == "*" || (p.size() >= 1 && std::isalnum(static_cast<unsigned char>(p[0])));
    for (char c : p)
      if (p != "*" && !std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-') ok = false;
    if (!ok) return base::errorf("invalid profile name {}", base::quote(p));
  }
  return o;
}

base::Result<Project> Load(const base::Context& ctx, const LoadOptions& options) {
  Loader l(ctx, options);
  return l.run();
}

base::Result<Project> SelectServices(const Project& project, const std::vector<std::string>& names) {
  Project out = project;
  std::map<std::string, Service> all = project.services;
  for (const auto& [k, v] : project.disabledServices) all.emplace(k, v);
  out.services.clear();
  for (const auto& n : names) {
    auto it = all.find(n);
    if (it == all.end()) return base::errorf("no such service: {}", base::quote(n));
    out.services.emplace(n, it->second);
  }
  // Dependencies are not pulled in; links to services left out are dropped so
  // that the narrowed project still loads on its own.
  for (auto& [k, s] : out.services)
    std::erase_if(s.dependsOn, [&](const auto& d) { return !out.services.count(d.first); });
  out.disabledServices.clear();
  for (auto& [k, v] : all)
    if (!out.services.count(k)) out.disabledServices.emplace(k, std::move(v));
  return out;
}

Project DropUnusedResources(Project p) {
  std::set<std::string> nets, vols, secs, cfgs;
  for (const auto& [name, s] : p.services) {
    for (const auto& [n, _] : s.networks) nets.insert(n);
    for (const auto& r : s.secrets) secs.insert(r.source);
    for (const auto& r : s.configs) cfgs.insert(r.source);
    if (s.build)
      for (const auto& r : s.build->secrets) secs.insert(r.source);
    if (const Value* vs = s.extra.find("volumes"); vs && vs->isSeq())
      for (const Value& v : vs->items())
        if (const Value* t = v.find("type"); t && scalarText(*t) == "volume")
          if (const Value* src = v.find("source")) vols.insert(scalarText(*src));
  }
  std::erase_if(p.networks, [&](const auto& e) { return !nets.count(e.first); });
  std::erase_if(p.volumes, [&](const auto& e) { return !vols.count(e.first); });
  std::erase_if(p.secrets, [&](const auto& e) { return !secs.count(e.first); });
  std::erase_if(p.configs, [&](const auto& e) { return !cfgs.count(e.first); });
  return p;
}

base::Result<std::string> Render(const Project& p) {
  Value root = Value::Map();
  root.set("name", Value::String(p.name));
  Value services = Value::Map();
  for (const auto& [k, s] : p.services) services.entries().emplace_back(k, serviceToValue(s));
  root.set("services", std::move(services));
  auto section = [&](const char* key, const auto& m, auto fn) {
    if (m.empty()) return;
    Value v = Value::Map();
    for (const auto& [k, r] : m) v.entries().emplace_back(k, fn(r));
    root.set(key, std::move(v));
  };
  section("networks", p.networks, [](const Resource& r) { return resourceToValue(r); });
  section("volumes", p.volumes, [](const Resource& r) { return resourceToValue(r); });
  section("secrets", p.secrets, [](const FileObject& f) { return fileObjectToValue(f, true); });
  section("configs", p.configs, [](const FileObject& f) { return fileObjectToValue(f, false); });
  if (p.extensions.isMap())
    for (const auto& [k, v] : p.extensions.entries()) root.set(k, v);
  return Emit(root);
}

}  // namespace zv::compose
