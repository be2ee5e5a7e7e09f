#include "zvclient/config/credentials.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/text.h"

namespace zvclient::config {
namespace {

namespace fs = std::filesystem;
using base::Fd;

std::string errnoText(int e) { return std::strerror(e); }

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

base::Result<std::string> homeDir() {
  std::string home = envValue("HOME");
  if (!home.empty()) return home;
  passwd pw{};
  passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir && *res->pw_dir)
    return std::string(res->pw_dir);
  return base::newError("$HOME is not defined");
}


// Creates dir and every missing parent, each owner-only (0700).
base::Error mkdirAll(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::errorf("mkdir {}: not a directory", dir);
  }
  std::string parent = fs::path(dir).parent_path().string();
  if (!parent.empty() && parent != dir)
    if (auto err = mkdirAll(parent)) return err;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::errorf("mkdir {}: {}", dir, errnoText(errno));
  return {};
}

}  // namespace

std::string normalise(std::string_view endpoint) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!endpoint.empty() && isSpace(endpoint.front())) endpoint.remove_prefix(1);
  while (!endpoint.empty() && isSpace(endpoint.back())) endpoint.remove_suffix(1);
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  std::string out(endpoint);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string Config::Token(std::string_view endpoint) const {
  auto it = Tokens.find(normalise(endpoint));
  return it == Tokens.end() ? std::string() : it->second;
}

std::string serialise(const Config& c) {
  std::string out = "{\n  \"tokens\": {";
  if (c.Tokens.empty()) {
    out += "}";
  } else {
    bool first = true;
    for (const auto& [k, v] : c.Tokens) {  // std::map: ascending byte order
      out += first ? "\n    " : ",\n    ";
      first = false;
      base::appendJSONString(out, k);
      out += ": ";
      base::appendJSONString(out, v);
    }
    out += "\n  }";
  }
  out += "\n}\n";
  return out;
}

base::Result<std::string> Path() {
  if (std::string d = envValue("ZV_CONFIG_HOME"); !d.empty())
    return (fs::path(d) / "credentials.json").lexically_normal().string();
  if (std::string d = envValue("XDG_CONFIG_HOME"); !d.empty())
    return (fs::path(d) / "zv" / "credentials.json").lexically_normal().string();
  auto home = homeDir();
  if (!home.ok()) return base::wrap("locate home directory", home.error());
  return (fs::path(*home) / ".config" / "zv" / "credentials.json").lexically_normal().string();
}

base::Result<Config> Load() {
  ZV_ASSIGN_OR_RETURN(std::string path, Path());
  // O_NONBLOCK only for the open, so a FIFO in the file's place cannot hang a reader.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    int e = errno;
    if (e == ENOENT) return Config{};
    return base::errorf("read {}: open {}: {}", path, path, errnoText(e));
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  std::string data;
  if (int e = base::readAll(fd.get(), data)) return base::errorf("read {}: read {}: {}", path, path, errnoText(e));
  Config c;
  try {
    auto j = nlohmann::json::parse(data);
    if (!j.is_object()) return base::errorf("parse {}: the file does not hold a JSON object", path);
    auto it = j.find("tokens");
    if (it != j.end() && !it->is_null()) {
      if (!it->is_object()) return base::errorf("parse {}: \"tokens\" is not an object", path);
      for (const auto& [k, v] : it->items()) {
        if (!v.is_string()) return base::errorf("parse {}: the token for {} is not a string", path, k);
        c.Tokens[k] = v.get<std::string>();
      }
    }
  } catch (const nlohmann::json::exception& e) {
    // The parser's text quotes what it last read, which can be part of a token.
    std::string msg = e.what();
    if (size_t p = msg.find("; last read: "); p != std::string::npos) msg.resize(p);
    return base::errorf("parse {}: {}", path, msg);
  }
  return c;
}

base::Status Config::SetToken(std::string_view endpoint, std::string token) {
  Tokens[normalise(endpoint)] = std::move(token);
  ZV_ASSIGN_OR_RETURN(std::string path, Path());
  std::string dir = fs::path(path).parent_path().string();
  if (auto err = mkdirAll(dir)) return base::wrapf(err, "create {}: {}", dir, err.message());
  std::string tmp = path + ".tmp";
  std::string bytes = serialise(*this);
  {
    // A fresh file every time: truncating a left-over one would keep its mode
    // (perhaps world-readable) or write the token through a planted symlink.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
      return base::errorf("write {}: remove {}: {}", tmp, tmp, errnoText(errno));
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return base::errorf("write {}: open {}: {}", tmp, tmp, errnoText(errno));
    std::string_view rest = bytes;
    while (!rest.empty()) {
      ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::errorf("write {}: write {}: {}", tmp, tmp, errnoText(errno));
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd.release()) != 0) return base::errorf("write {}: close {}: {}", tmp, tmp, errnoText(errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return base::errorf("save {}: rename {} {}: {}", path, tmp, path, errnoText(errno));
  return {};
}

}  // namespace zvclient::config
