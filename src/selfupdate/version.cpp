#include "selfupdate/version.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/text.h"

namespace zv::selfupdate {
namespace {

// A decimal integer with an optional sign that fits in 64 bits, as Go's strconv.Atoi reads one.
std::optional<int64_t> atoi(std::string_view s) {
  size_t digitsFrom = 0;
  if (!s.empty() && s.front() == '+')
    s.remove_prefix(1);
  else if (!s.empty() && s.front() == '-')
    digitsFrom = 1;
  std::string_view digits = s.substr(std::min(digitsFrom, s.size()));
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

int sign(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

std::pair<std::vector<int64_t>, std::vector<std::string>> splitVersion(std::string_view text) {
  std::string_view v = base::TrimSpace(text);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  if (size_t plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  std::vector<std::string> pre;
  if (size_t dash = v.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : split(v.substr(dash + 1), '.')) pre.emplace_back(id);
    v = v.substr(0, dash);
  }
  std::vector<int64_t> core;
  for (std::string_view piece : split(v, '.')) core.push_back(atoi(piece).value_or(0));
  return {std::move(core), std::move(pre)};
}

int compareCore(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t x = i < a.size() ? a[i] : 0;
    int64_t y = i < b.size() ? b[i] : 0;
    if (int c = sign(x, y)) return c;
  }
  return 0;
}

int comparePrerelease(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() && b.empty()) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (int c = compareIdentifier(a[i], b[i])) return c;
  return sign(static_cast<int64_t>(a.size()), static_cast<int64_t>(b.size()));
}

int compareIdentifier(std::string_view x, std::string_view y) {
  auto nx = atoi(x), ny = atoi(y);
  if (nx && ny) return sign(*nx, *ny);
  if (nx) return -1;
  if (ny) return 1;
  int c = x.compare(y);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compareVersions(std::string_view a, std::string_view b) {
  auto [coreA, preA] = splitVersion(a);
  auto [coreB, preB] = splitVersion(b);
  if (int c = compareCore(coreA, coreB)) return c;
  return comparePrerelease(preA, preB);
}

}  // namespace zv::selfupdate
