#include "cli/browser.h"

namespace zv::cli {

void openIfEnabled(const std::function<base::Error(const std::string& url)>& opener, base::Writer& w,
                   bool enabled, const std::string& url) {
  if (!enabled || url.empty()) return;
  if (base::Error err = opener(url)) (void)base::print(w, "(couldn't open a browser: {})\n", err.message());
}

}  // namespace zv::cli
