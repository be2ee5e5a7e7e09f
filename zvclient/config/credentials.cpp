#include "zvclient/config/credentials.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/env.h"
#include "base/file_info.h"
#include "base/files.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/user_dirs.h"

namespace zvclient::config {
namespace {

namespace fs = std::filesystem;

// The store holds a few tokens; anything this large is not one.
constexpr size_t kMaxStoreBytes = 1 << 20;

std::string errnoText(int e) { return std::strerror(e); }

// Creates dir and every missing parent, each owner-only (0700). Windows has
// no mode: there the directories inherit the access list of the user's
// profile, which lets in only the user, SYSTEM and the administrators.
base::Error mkdirAll(const std::string& dir) {
  if (auto st = base::Stat(dir); st.ok()) {
    if (st->type == base::FileType::kDirectory) return {};
    return base::errorf("mkdir {}: not a directory", dir);
  }
  std::string parent = fs::path(dir).parent_path().string();
  if (!parent.empty() && parent != dir)
    if (auto err = mkdirAll(parent)) return err;
  if (base::Status made = base::MakeDir(dir, 0700); !made.ok()) {
    const auto* pe = base::as<base::PathError>(made.error());
    const int e = pe ? pe->errnum() : EIO;
    if (e != EEXIST) return base::errorf("mkdir {}: {}", dir, errnoText(e));
  }
  return {};
}

// Holds "<path>.lock" exclusively for one save, from the load to the rename,
// so that saves of several programs at once each start from the file as the
// previous one left it. Where no lock can be had (a read-only directory, a
// file system without locks) the save goes ahead unlocked and fails, if it
// does, with the message of the step that fails.
base::Fd lockStore(const std::string& path) {
  const std::string lock = path + ".lock";
  auto held = base::OpenLockFile(lock, 0600);
  if (!held.ok()) return base::Fd();
  (void)base::LockFile(held->get(), base::Lock::Exclusive, true, lock);
  return std::move(*held);
}

}  // namespace

std::string normalise(std::string_view endpoint) {
  endpoint = base::TrimSpace(endpoint);
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  return base::ToLower(endpoint);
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
  // A relative directory would put the token wherever zv runs, perhaps into a
  // build context that a deploy then packs.
  if (std::string d = base::Getenv("ZV_CONFIG_HOME"); !d.empty()) {
    if (!fs::path(d).is_absolute())
      return base::errorf(
          "$ZV_CONFIG_HOME is {}, a relative path: set it to an absolute directory, or unset it",
          base::quote(d));
    return (fs::path(d) / "credentials.json").lexically_normal().string();
  }
  // As the XDG rules say, a relative $XDG_CONFIG_HOME is ignored.
  if (std::string d = base::Getenv("XDG_CONFIG_HOME"); !d.empty() && fs::path(d).is_absolute())
    return (fs::path(d) / "zv" / "credentials.json").lexically_normal().string();
  auto home = base::HomeDirectory();
  if (!home.ok()) return base::wrap("locate home directory", home.error());
  return (fs::path(*home) / ".config" / "zv" / "credentials.json").lexically_normal().string();
}

base::Result<Config> Load() {
  ZV_ASSIGN_OR_RETURN(std::string path, Path());
  // Only a regular file is read: a FIFO in its place would hold the reader.
  auto read = base::ReadRegularFile(base::Context::Background(), path, kMaxStoreBytes);
  if (!read.ok()) {
    auto* pe = base::as<base::PathError>(read.error());
    if (pe && pe->op() == "open" && pe->errnum() == ENOENT) return Config{};
    // One "read <path>: " before the reason (an errno in the system's own
    // text), not the reader's own "read <path>: " once more.
    std::string why = read.error().message();
    if (pe && pe->errnum() != 0) {
      why = errnoText(pe->errnum());
    } else if (auto reasons = pe ? pe->unwrap() : std::vector<base::Error>(); !reasons.empty()) {
      why = reasons.front().message();
    }
    return base::wrapf(read.error(), "read {}: {}", path, why);
  }
  std::string data = std::move(read).value();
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
    // The parser's text quotes what it last read, which can be part of a
    // token; its "[json.exception.parse_error.101] " tells the user nothing.
    std::string msg = e.what();
    if (size_t p = msg.find("] "); msg.starts_with("[json.exception") && p != std::string::npos)
      msg = msg.substr(p + 2);
    if (size_t p = msg.find("; last read: "); p != std::string::npos) msg.resize(p);
    return base::errorf("parse {}: {}", path, msg);
  }
  return c;
}

base::Status Config::SetToken(std::string_view endpoint, std::string token) {
  const std::string key = normalise(endpoint);
  Tokens[key] = token;
  ZV_ASSIGN_OR_RETURN(std::string path, Path());
  std::string dir = fs::path(path).parent_path().string();
  if (auto err = mkdirAll(dir)) return base::wrapf(err, "create {}: {}", dir, err.message());
  const base::Fd held = lockStore(path);
  // Loaded again under the lock: the store as other saves left it, plus this
  // token. When it cannot be read the caller's copy is written, as it was loaded.
  if (auto latest = Load(); latest.ok()) {
    latest->Tokens[key] = std::move(token);
    Tokens = std::move(latest->Tokens);
  }
  // A fresh temporary of this save's own every time ("<path>.tmp-<random>"):
  // concurrent saves must not share one, and truncating a left-over one would
  // keep its mode (perhaps world-readable) or write the token through a planted
  // symlink. A failed rename leaves it beside the old file.
  base::Status st = base::ReplaceAtomically(path, 0600, serialise(*this), base::OnFailedRename::kKeep);
  if (st.ok()) return {};
  const auto* pe = base::as<base::PathError>(st.error());
  if (!pe) return base::wrapf(st.error(), "save {}: {}", path, st.error().message());
  // Worded as before: an errno in the system's own text.
  std::string why = pe->errnum() != 0
                        ? fmt::format("{} {}: {}", pe->op(), pe->path(), errnoText(pe->errnum()))
                        : pe->message();
  // Up to the rename the temporary was being written; the rename (and the
  // flush of the directory after it) is the save itself.
  if (pe->op() != "rename" && pe->path().starts_with(path + ".tmp"))
    return base::wrapf(st.error(), "write {}: {}", pe->path(), why);
  return base::wrapf(st.error(), "save {}: {}", path, why);
}

}  // namespace zvclient::config
