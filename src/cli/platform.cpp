#include "cli/platform.h"

#include <cctype>
#include <string_view>

#include "base/env.h"
#include "base/process.h"
#include "base/terminal.h"
#include "base/text.h"

namespace zv::cli {

bool terminalInteractive(const Command& cmd) {
  if (!base::Getenv("CI").empty()) return false;
  const base::Reader* in = cmd.IO().in;
  return in && base::IsTerminalReader(*in);
}

base::Error sleepFor(const base::Context& ctx, std::chrono::nanoseconds d) { return base::sleep(ctx, d); }

namespace {

// The URLs opened come from the platform; only web pages are handed to the
// system opener, never files, other schemes or something read as an option.
bool webURL(const std::string& url) {
  // ASCII only: no other rune may pass for a letter of the scheme.
  auto starts = [&](std::string_view prefix) {
    if (url.size() <= prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    return true;
  };
  return starts("https://") || starts("http://");
}

}  // namespace

base::Error openInBrowser(const std::string& url) {
  if (!webURL(url)) return base::errorf("not a web address: {}", base::quote(url));
  // The browser has no use for the API token.
  const std::vector<std::string> withoutEnv = {"ZV_TOKEN"};
#if defined(__APPLE__)
  return base::StartDetached("open", {url}, withoutEnv).error();
#else
  return base::StartDetached("xdg-open", {url}, withoutEnv).error();
#endif
}

void openIfEnabled(const std::function<base::Error(const std::string& url)>& opener, base::Writer& w,
                   bool enabled, const std::string& url) {
  if (!enabled || url.empty()) return;
  if (base::Error err = opener(url)) (void)base::print(w, "(couldn't open a browser: {})\n", err.message());
}

}  // namespace zv::cli
