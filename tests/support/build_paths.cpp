#include "tests/support/build_paths.h"

#include <filesystem>
#include <mutex>
#include <set>
#include <string>

namespace zvtest {

const char* BesideTest(const char* relative) {
  namespace fs = std::filesystem;
  static const fs::path dir = [] {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).parent_path();
  }();
  static std::mutex mu;
  static std::set<std::string> texts;  // guarded by mu; elements never move
  std::string path = (dir / relative).lexically_normal().string();
  std::lock_guard lock(mu);
  return texts.insert(std::move(path)).first->c_str();
}

}  // namespace zvtest
