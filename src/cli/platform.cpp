#include "cli/platform.h"

#include <cstdlib>

#include "base/process.h"
#include "base/terminal.h"

namespace zv::cli {

std::function<bool(const Command& cmd)> isInteractive = [](const Command& cmd) {
  const char* ci = std::getenv("CI");
  if (ci && *ci) return false;
  const base::Reader* in = cmd.IO().in;
  return in && base::IsTerminalReader(*in);
};

std::function<base::Error(const base::Context& ctx, std::chrono::nanoseconds d)> sleepFor =
    [](const base::Context& ctx, std::chrono::nanoseconds d) { return base::sleep(ctx, d); };

std::function<base::Error(const std::string& url)> openBrowser = [](const std::string& url) {
#if defined(__APPLE__)
  return base::StartDetached("open", {url}).error();
#else
  return base::StartDetached("xdg-open", {url}).error();
#endif
};

void openIfEnabled(base::Writer& w, bool enabled, const std::string& url) {
  if (!enabled || url.empty()) return;
  if (base::Error err = openBrowser(url)) (void)base::print(w, "(couldn't open a browser: {})\n", err.message());
}

}  // namespace zv::cli
