#include "base/browser.h"

#include <cctype>
#include <string_view>

namespace base {

// The URLs opened come from the platform; only web pages are handed to the
// system opener, never files, other schemes or something read as an option.
bool IsWebURL(const std::string& url) {
  // ASCII only: no other rune may pass for a letter of the scheme.
  auto starts = [&](std::string_view prefix) {
    if (url.size() <= prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    return true;
  };
  return starts("https://") || starts("http://");
}

}  // namespace base
