// TempDir and ScopedEnv for the Windows tests: process.cpp, which has them on
// POSIX, is left out there with its children on pipes and terminals.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/env.h"
#include "base/file_info.h"
#include "base/files.h"
#include "base/user_dirs.h"
#include "base/wide_win32.h"
#include "tests/support/process.h"

namespace zvtest {
namespace fs = std::filesystem;

TempDir::TempDir() {
  auto dir = base::MakeTempDir(base::TempDirectory(), "zvtest-");
  if (!dir.ok()) throw std::runtime_error(dir.error().message());
  path_ = *dir;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Read-only files would stay behind.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string TempDir::join(const std::string& rel) const { return rel.empty() ? path_ : path_ + "/" + rel; }

std::string TempDir::write(const std::string& rel, const std::string& content, int mode) const {
  std::string full = join(rel);
  fs::create_directories(fs::path(full).parent_path());
  {
    std::ofstream f(full, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("write " + full);
    f << content;
    if (!f) throw std::runtime_error("write " + full);
  }
  // Windows keeps the owner's write bit alone, as the read-only attribute.
  if (!(mode & 0200)) fs::permissions(full, fs::perms::all, fs::perm_options::remove);
  return full;
}

std::string TempDir::mkdir(const std::string& rel) const {
  std::string full = join(rel);
  fs::create_directories(full);
  return full;
}

std::optional<std::string> TempDir::read(const std::string& rel) const {
  std::string full = fs::path(rel).is_absolute() ? rel : join(rel);
  std::ifstream f(full, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

namespace {
void setEnv(const std::string& name, const std::optional<std::string>& value) {
  ::SetEnvironmentVariableW(base::Widen(name).c_str(), value ? base::Widen(*value).c_str() : nullptr);
}
}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  old_ = base::LookupEnv(name_);
  setEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { setEnv(name_, old_); }

}  // namespace zvtest
