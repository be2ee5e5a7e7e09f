#include "base/command_line_win32.h"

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

}  // namespace base
