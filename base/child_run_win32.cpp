// Finding programs and reading the environment the Windows way: PATH split
// at ";", names tried with the extensions of PATHEXT, environment names
// compared without regard to case.
#include <windows.h>

#include <cctype>
#include <string_view>

#include "base/child.h"
#include "base/env.h"
#include "base/wide_win32.h"

namespace base {
namespace {

bool isFile(const std::string& p) {
  const DWORD attrs = ::GetFileAttributesW(Widen(p).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (true) {
    const size_t at = s.find(sep);
    if (!s.substr(0, at).empty()) out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// The program itself when its extension is one of exts, else the first of
// program+ext that is a file.
std::string withExtension(const std::string& program, const std::vector<std::string>& exts) {
  const size_t dot = program.find_last_of('.');
  const size_t sep = program.find_last_of("\\/");
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) {
    const std::string_view ext = std::string_view(program).substr(dot);
    for (const std::string& e : exts)
      if (equalFold(e, ext)) return isFile(program) ? program : std::string();
  }
  for (const std::string& e : exts)
    if (isFile(program + e)) return program + e;
  return {};
}

}  // namespace

std::string LookPath(const std::string& program) {
  if (program.empty()) return {};
  std::vector<std::string> exts = split(Getenv("PATHEXT"), ';');
  if (exts.empty()) exts = {".com", ".exe", ".bat", ".cmd"};
  // A name with a folder or a drive in it is taken as it is; the current
  // folder is never searched otherwise.
  if (program.find_first_of("\\/:") != std::string::npos) return withExtension(program, exts);
  for (const std::string& dir : split(Getenv("PATH"), ';')) {
    std::string found = withExtension(dir + "\\" + program, exts);
    if (!found.empty()) return found;
  }
  return {};
}

std::vector<std::string> Environ(const std::vector<std::string>& without) {
  std::vector<std::string> env;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return env;
  for (const wchar_t* e = block; *e; e += std::wstring_view(e).size() + 1) {
    std::string entry = Narrow(e);
    // "=C:=C:\dir" entries (each drive's folder) start with "=": never a name to drop.
    const size_t eq = entry.find('=', 1);
    bool drop = false;
    for (const std::string& name : without)
      drop = drop || (eq != std::string::npos && equalFold(std::string_view(entry).substr(0, eq), name));
    if (!drop) env.push_back(std::move(entry));
  }
  ::FreeEnvironmentStringsW(block);
  return env;
}

}  // namespace base
