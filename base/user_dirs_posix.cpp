#include "base/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace base {

std::string TempDirectory() {
  std::string t = Getenv("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

Result<std::string> HomeDirectory() {
  std::string home = Getenv("HOME");
  if (!home.empty()) return home;
  passwd pw{};
  passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir && *res->pw_dir)
    return std::string(res->pw_dir);
  return newError("$HOME is not defined");
}

unsigned CurrentUserId() { return static_cast<unsigned>(::geteuid()); }

}  // namespace base
