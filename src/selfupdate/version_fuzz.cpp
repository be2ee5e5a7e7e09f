// Versions come from the channel manifest. The input is up to three versions
// separated by newlines; their order must be a consistent one: antisymmetric,
// reflexive and transitive, with answers only -1, 0 or 1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "selfupdate/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zv::selfupdate::compareVersions;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view v[3];
  for (auto& piece : v) {
    size_t nl = rest.find('\n');
    piece = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  (void)zv::selfupdate::splitVersion(v[0]);
  for (const auto& a : v) {
    if (compareVersions(a, a) != 0) std::abort();
    for (const auto& b : v) {
      int c = compareVersions(a, b);
      if (c < -1 || c > 1 || c != -compareVersions(b, a)) std::abort();
    }
  }
  int ab = compareVersions(v[0], v[1]), bc = compareVersions(v[1], v[2]), ac = compareVersions(v[0], v[2]);
  if (ab <= 0 && bc <= 0 && ac > 0) std::abort();
  if (ab >= 0 && bc >= 0 && ac < 0) std::abort();
  return 0;
}
