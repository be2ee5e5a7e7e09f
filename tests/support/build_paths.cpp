#include "tests/support/build_paths.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <filesystem>
#include <mutex>
#include <set>
#include <string>

namespace zvtest {

const char* BesideTest(const char* relative) {
  namespace fs = std::filesystem;
  static const fs::path dir = [] {
#ifdef _WIN32
    std::wstring path(32768, L'\0');
    path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return fs::path(path).parent_path();
#else
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).parent_path();
#endif
  }();
  static std::mutex mu;
  static std::set<std::string> texts;  // guarded by mu; elements never move
  std::string path = (dir / relative).lexically_normal().string();
  std::lock_guard lock(mu);
  return texts.insert(std::move(path)).first->c_str();
}

}  // namespace zvtest
