#include "base/browser.h"

#include <vector>

#include "base/process.h"
#include "base/text.h"

namespace base {

Error OpenInBrowser(const std::string& url) {
  if (!IsWebURL(url)) return errorf("not a web address: {}", quote(url));
  // The browser has no use for the API token.
  const std::vector<std::string> withoutEnv = {"ZV_TOKEN"};
#if defined(__APPLE__)
  return StartDetached("open", {url}, withoutEnv).error();
#else
  return StartDetached("xdg-open", {url}, withoutEnv).error();
#endif
}

}  // namespace base
