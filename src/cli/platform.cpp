#include "cli/platform.h"

#include <cctype>
#include <cstdlib>
#include <string_view>

#include "base/process.h"
#include "base/terminal.h"
#include "base/text.h"

namespace zv::cli {

std::function<bool(const Command& cmd)> isInteractive = [](const Command& cmd) {
  const char* ci = std::getenv("CI");
  if (ci && *ci) return false;
  const base::Reader* in = cmd.IO().in;
  return in && base::IsTerminalReader(*in);
};

std::function<base::Error(const base::Context& ctx, std::chrono::nanoseconds d)> sleepFor =
    [](const base::Context& ctx, std::chrono::nanoseconds d) { return base::sleep(ctx, d); };

namespace {

// The URLs opened come from the platform; only web pages are handed to the
// system opener, never files, other schemes or something read as an option.
bool webURL(const std::string& url) {
  auto starts = [&](std::string_view prefix) {
    if (url.size() <= prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    return true;
  };
  return starts("https://") || starts("http://");
}

}  // namespace

std::function<base::Error(const std::string& url)> openBrowser = [](const std::string& url) {
  if (!webURL(url)) return base::errorf("not a web address: {}", base::quote(url));
  // The browser has no use for the API token.
  const std::vector<std::string> withoutEnv = {"ZV_TOKEN"};
#if defined(__APPLE__)
  return base::StartDetached("open", {url}, withoutEnv).error();
#else
  return base::StartDetached("xdg-open", {url}, withoutEnv).error();
#endif
};

void openIfEnabled(base::Writer& w, bool enabled, const std::string& url) {
  if (!enabled || url.empty()) return;
  if (base::Error err = openBrowser(url)) (void)base::print(w, "(couldn't open a browser: {})\n", err.message());
}

}  // namespace zv::cli
