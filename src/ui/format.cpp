#include "ui/format.h"

#include <fmt/format.h>

#include "base/http_errors.h"
#include "base/text.h"

namespace zv::ui {

std::string humanBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  int64_t divisor = 1024;
  size_t unit = 0;
  for (int64_t m = n / 1024; m >= 1024; m /= 1024) {
    divisor *= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(n) / static_cast<double>(divisor), "KMGTPE"[unit]);
}

std::string plural(int64_t n, std::string_view word) {
  if (n == 1) return fmt::format("1 {}", word);
  return fmt::format("{} {}s", n, word);
}

std::string packedTime(std::chrono::nanoseconds d) {
  return base::durationText(base::roundDuration(d, std::chrono::milliseconds(100)));
}

std::string endpointText(const std::string& endpoint) {
  return base::EscapeControls(base::http::Redacted(endpoint));
}

}  // namespace zv::ui
