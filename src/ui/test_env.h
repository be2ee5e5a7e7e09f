// Test helper: sets or clears NO_COLOR for one test and restores it after.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace zv::ui {

class ScopedNoColor {
 public:
  // nullopt unsets the variable.
  explicit ScopedNoColor(std::optional<std::string> value) {
    if (const char* old = std::getenv("NO_COLOR")) old_ = old;
    if (value) {
      ::setenv("NO_COLOR", value->c_str(), 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
  }
  ~ScopedNoColor() {
    if (old_) {
      ::setenv("NO_COLOR", old_->c_str(), 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
  }
  ScopedNoColor(const ScopedNoColor&) = delete;
  ScopedNoColor& operator=(const ScopedNoColor&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace zv::ui
