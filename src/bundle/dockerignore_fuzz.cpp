// Fuzzes the .dockerignore reader and matcher. Input: the file's content, a NUL,
// then paths separated by newlines.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bundle/dockerignore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string_view file = in.substr(0, nul);
  std::string_view paths = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);

  std::vector<std::string> patterns;
  for (const auto& l : zv::bundle::ReadIgnoreLines(file)) {
    // Cleaning is idempotent.
    std::string again = zv::bundle::CleanPath(l.pattern);
    if (l.pattern != "!" && !l.pattern.empty() && l.pattern[0] != '!' &&
        zv::bundle::CleanPath(again) != again)
      std::abort();
    patterns.push_back(l.pattern);
  }
  auto m = zv::bundle::IgnoreMatcher::Compile(patterns);
  if (!m.ok()) {
    if (m.error().message().empty()) std::abort();
    return 0;
  }
  size_t pos = 0;
  while (pos <= paths.size()) {
    size_t nl = paths.find('\n', pos);
    std::string_view p = paths.substr(pos, nl == std::string_view::npos ? paths.npos : nl - pos);
    (void)m->matchesOrParentMatches(p);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return 0;
}
