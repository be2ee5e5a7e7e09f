// Strict decoding on top of yaml-cpp's node tree: yaml-cpp itself accepts any
// key and converts loosely, so every key and every value kind is checked here,
// and every complaint names the 1-based line of the offending node.
#include "config/project.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include <yaml-cpp/yaml.h>

#include "base/context.h"
#include "base/file_info.h"
#include "base/fs.h"
#include "base/text.h"

namespace zv::config {
namespace {

namespace fs = std::filesystem;

// The file holds a handful of settings; anything this large is not one.
constexpr size_t kMaxProjectFile = 1 << 20;

int lineOf(const YAML::Node& n) { return n.Mark().line >= 0 ? n.Mark().line + 1 : 0; }

base::Error at(const YAML::Node& n, const std::string& what) {
  return base::errorf("line {}: {}", lineOf(n), what);
}

bool isPlain(const YAML::Node& n) { return n.Tag() == "?" || n.Tag().empty(); }

base::Status decodeString(const YAML::Node& n, const std::string& key, std::string& out) {
  if (n.IsNull()) {
    out.clear();
    return {};
  }
  if (!n.IsScalar()) return at(n, fmt::format("{} must be a string", base::quote(key)));
  out = n.Scalar();
  return {};
}

base::Status decodeBool(const YAML::Node& n, const std::string& key, bool& out) {
  if (n.IsNull()) {
    out = false;
    return {};
  }
  if (n.IsScalar() && isPlain(n)) {
    static const std::map<std::string, bool> kWords = {
        {"true", true}, {"True", true}, {"TRUE", true}, {"false", false}, {"False", false}, {"FALSE", false},
        {"yes", true},  {"Yes", true},  {"YES", true},  {"no", false},    {"No", false},    {"NO", false},
        {"on", true},   {"On", true},   {"ON", true},   {"off", false},   {"Off", false},   {"OFF", false}};
    if (auto it = kWords.find(n.Scalar()); it != kWords.end()) {
      out = it->second;
      return {};
    }
  }
  return at(n, fmt::format("{} must be true or false", base::quote(key)));
}

base::Status stringList(const YAML::Node& n, std::vector<std::string>& out) {
  out.clear();
  if (n.IsNull()) return {};
  if (n.IsScalar()) {
    out.push_back(n.Scalar());
    return {};
  }
  if (n.IsSequence()) {
    for (const auto& e : n) {
      if (e.IsNull()) {
        out.emplace_back();
      } else if (e.IsScalar()) {
        out.push_back(e.Scalar());
      } else {
        return at(e, "expected a string or a list of strings");
      }
    }
    return {};
  }
  return at(n, "expected a string or a list of strings");
}

// Keys of a mapping, checked against the allowed set and for repeats.
template <class F>
base::Status eachKey(const YAML::Node& map, const char* where, const std::vector<std::string>& allowed,
                     F onKey) {
  std::map<std::string, int> seen;
  for (const auto& kv : map) {
    const YAML::Node& k = kv.first;
    std::string name = k.IsScalar() ? k.Scalar() : std::string();
    bool known = k.IsScalar() && std::find(allowed.begin(), allowed.end(), name) != allowed.end();
    if (!known) {
      return at(k, k.IsScalar() ? fmt::format("unknown key {}{}", base::quote(name), where)
                                : fmt::format("a key{} must be a string", where));
    }
    if (auto it = seen.find(name); it != seen.end())
      return at(k, fmt::format("mapping key {} already defined at line {}", base::quote(name), it->second));
    seen[name] = lineOf(k);
    ZV_TRY(onKey(name, kv.second));
  }
  return {};
}

base::Status decodeProtection(const YAML::Node& n, Project& p) {
  if (n.IsNull()) return {};
  if (!n.IsMap()) return at(n, "\"protection\" must be a mapping of mode, username and password");
  ProtectionConfig pc;
  ZV_TRY(eachKey(n, " under \"protection\"", {"mode", "username", "password"},
                 [&](const std::string& k, const YAML::Node& v) -> base::Status {
                   if (k == "mode") return decodeString(v, k, pc.Mode);
                   if (k == "username") return decodeString(v, k, pc.Username);
                   return decodeString(v, k, pc.Password);
                 }));
  p.Protection = pc;
  return {};
}

std::string workingDirectoryOr(base::Error& err) {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) err = base::errorf("getwd: {}", ec.message());
  return cwd.string();
}

// An entry counts when a status query (links followed) succeeds and it is
// not a directory.
// A read failure as this file's messages have always worded it: an errno in
// the system's own text ("open x: No such file or directory").
std::string failureText(const base::Error& err) {
  if (const auto* pe = base::as<base::PathError>(err); pe && pe->errnum() != 0)
    return fmt::format("{} {}: {}", pe->op(), pe->path(), std::strerror(pe->errnum()));
  return err.message();
}

bool isFileEntry(const std::string& path) {
  auto st = base::Stat(path);
  return st.ok() && st->type != base::FileType::kDirectory;
}

}  // namespace

void Project::setLocation(std::string path) {
  path_ = std::move(path);
  dir_ = path_.empty() ? std::string() : fs::path(path_).parent_path().string();
}

std::vector<std::string> Project::ComposeFiles() const {
  const auto& list = !Files.empty() ? Files : File;
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& e : list) {
    if (e.empty() || fs::path(e).is_absolute()) {
      out.push_back(e);
    } else {
      std::string joined = (fs::path(dir_) / e).lexically_normal().string();
      // lexically_normal keeps a trailing separator ("a/" stays "a/"); a clean path has none.
      while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
      out.push_back(joined.empty() ? "." : joined);
    }
  }
  return out;
}

base::Result<Project> decodeProject(const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return base::errorf("yaml: line {}: {}", e.mark.line + 1, e.msg);
  }
  Project p;
  if (!root || root.IsNull()) return p;
  if (!root.IsMap()) return at(root, "the project file must be a mapping of keys");
  try {
    ZV_TRY(eachKey(root, "",
                   {"app", "deployment", "org", "endpoint", "token", "files", "file", "dry-run", "no-browser",
                    "on-interrupt", "protection"},
                   [&](const std::string& k, const YAML::Node& v) -> base::Status {
                     if (k == "app") return decodeString(v, k, p.App);
                     if (k == "deployment") return decodeString(v, k, p.Deployment);
                     if (k == "org") return decodeString(v, k, p.Org);
                     if (k == "endpoint") return decodeString(v, k, p.Endpoint);
                     if (k == "token") return decodeString(v, k, p.Token);
                     if (k == "files") return stringList(v, p.Files);
                     if (k == "file") return stringList(v, p.File);
                     if (k == "dry-run") return decodeBool(v, k, p.DryRun);
                     if (k == "no-browser") return decodeBool(v, k, p.NoBrowser);
                     if (k == "on-interrupt") return decodeString(v, k, p.OnInterrupt);
                     return decodeProtection(v, p);
                   }));
  } catch (const YAML::Exception& e) {
    return base::errorf("yaml: line {}: {}", e.mark.line + 1, e.msg);
  }
  return p;
}

base::Result<Project> parseProjectFile(const std::string& path) {
  // Only a regular file is read: a FIFO or device in its place (a cloned
  // repository may hold one) would hold the pre-run step past any signal.
  auto read = base::ReadRegularFile(base::Context::Background(), path, kMaxProjectFile);
  if (!read.ok()) return base::wrapf(read.error(), "read {}: {}", path, failureText(read.error()));
  std::string text = std::move(read).value();
  auto decoded = decodeProject(text);
  if (!decoded.ok()) return base::wrap("parse " + path, decoded.error());
  Project p = std::move(decoded).value();
  if (!p.Files.empty() && !p.File.empty())
    return base::errorf("parse {}: set either `files` or `file`, not both", path);
  std::string abs = path;
  if (!fs::path(path).is_absolute()) {
    base::Error err;
    std::string cwd = workingDirectoryOr(err);
    if (err) return base::wrap("resolve " + path, err);
    abs = (fs::path(cwd) / path).string();
  }
  abs = fs::path(abs).lexically_normal().string();
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  p.setLocation(abs);
  return p;
}

base::Result<Project> LoadProject(const std::string& path) {
  if (!path.empty()) return parseProjectFile(path);
  base::Error err;
  std::string dir = workingDirectoryOr(err);
  if (err) return base::wrap("locate working directory", err);
  for (;;) {
    std::string yml = (fs::path(dir) / ".zv.yml").string();
    std::string yaml = (fs::path(dir) / ".zv.yaml").string();
    bool hasYml = isFileEntry(yml), hasYaml = isFileEntry(yaml);
    if (hasYml && hasYaml)
      return base::errorf("both {} and {} exist in {}: keep one", ".zv.yml", ".zv.yaml", dir);
    if (hasYml) return parseProjectFile(yml);
    if (hasYaml) return parseProjectFile(yaml);
    std::string parent = fs::path(dir).parent_path().string();
    if (parent.empty() || parent == dir) return Project{};
    dir = parent;
  }
}

}  // namespace zv::config
