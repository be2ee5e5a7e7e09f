#include "cli/browser.h"

#include <gtest/gtest.h>

#include "cli/hooks.h"

namespace zv::cli {
namespace {

TEST(OpenIfEnabled, CallsTheOpenerAndReportsFailure) {
  std::vector<std::string> opened;
  Hooks hooks;
  hooks.openBrowser = [&](const std::string& url) -> base::Error {
    opened.push_back(url);
    return url == "https://fail" ? base::newError("exec: \"xdg-open\": executable file not found in $PATH")
                                 : base::Error();
  };
  base::StringWriter w;
  openIfEnabled(hooks.openBrowser, w, false, "https://a");
  openIfEnabled(hooks.openBrowser, w, true, "");
  openIfEnabled(hooks.openBrowser, w, true, "https://ok");
  EXPECT_EQ(w.str(), "");
  openIfEnabled(hooks.openBrowser, w, true, "https://fail");
  EXPECT_EQ(w.str(), "(couldn't open a browser: exec: \"xdg-open\": executable file not found in $PATH)\n");
  EXPECT_EQ(opened, (std::vector<std::string>{"https://ok", "https://fail"}));
}

}  // namespace
}  // namespace zv::cli
