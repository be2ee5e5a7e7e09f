// The user's browser through the shell's URL handler, started as rundll32
// runs it, without cmd and its quoting.
#include "base/browser.h"

#include <vector>

#include "base/process.h"
#include "base/text.h"

namespace base {

Error OpenInBrowser(const std::string& url) {
  if (!IsWebURL(url)) return errorf("not a web address: {}", quote(url));
  // The browser has no use for the API token.
  return StartDetached("rundll32", {"url.dll,FileProtocolHandler", url}, {"ZV_TOKEN"}).error();
}

}  // namespace base
