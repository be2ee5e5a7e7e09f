#include "base/command_line_win32.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cctype>

#include "base/text.h"
#include "base/wide_win32.h"

namespace base {

std::wstring CommandLine(const std::vector<std::string>& args) {
  std::wstring line;
  for (const std::string& a : args) {
    if (!line.empty()) line += L' ';
    const std::wstring w = Widen(a);
    if (!w.empty() && w.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
      line += w;
      continue;
    }
    line += L'"';
    size_t slashes = 0;
    for (wchar_t c : w) {
      if (c == L'\\') {
        ++slashes;
        continue;
      }
      // Backslashes count only before a quote: there they are doubled, and the quote escaped.
      line.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
      slashes = 0;
      line += c;
    }
    line.append(slashes * 2, L'\\');  // before the closing quote
    line += L'"';
  }
  return line;
}

std::wstring EnvironmentBlock(const std::vector<std::string>& env) {
  std::wstring block;
  for (const std::string& e : env) {
    block += Widen(e);
    block += L'\0';
  }
  // An empty block still needs its two NULs.
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

std::vector<std::string> SplitCommandLine(std::wstring_view line) {
  std::vector<std::string> args;
  // CommandLineToArgvW answers an empty line with the running program's path.
  if (line.find_first_not_of(L" \t") == std::wstring_view::npos) return args;
  const std::wstring copy(line);
  int n = 0;
  wchar_t** argv = ::CommandLineToArgvW(copy.c_str(), &n);
  if (!argv) return args;
  for (int i = 0; i < n; ++i) args.push_back(Narrow(argv[i]));
  ::LocalFree(argv);
  return args;
}

std::vector<std::string> ProcessArgs() { return SplitCommandLine(::GetCommandLineW()); }

bool IsBatchFile(std::string_view path) {
  // Windows ignores trailing dots and blanks in a name: "x.bat." runs x.bat.
  while (!path.empty() && (path.back() == '.' || path.back() == ' ')) path.remove_suffix(1);
  const size_t dot = path.find_last_of('.');
  if (dot == std::string_view::npos || path.find_first_of("\\/", dot) != std::string_view::npos) return false;
  std::string ext(path.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".bat" || ext == ".cmd";
}

Error BatchFileRefusal(const std::string& program, const std::string& path) {
  return errorf("exec: {}: {} is a batch file, which zv does not run", quote(program), path);
}

}  // namespace base
