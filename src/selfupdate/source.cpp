#include "selfupdate/source.h"

#include <memory>

#include <curl/curl.h>

#include "base/host.h"
#include "base/http_errors.h"
#include "base/text.h"

namespace zv::selfupdate {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string part(CURLU* u, CURLUPart what) {
  char* p = nullptr;
  if (curl_url_get(u, what, &p, 0) != CURLUE_OK || p == nullptr) return {};
  std::string s(p);
  curl_free(p);
  return s;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

base::Error checkUpdateURL(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return base::newError("out of memory");
  // The same parser the transport uses, so both read the same host.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK)
    return base::errorf("parse {}: {}", base::quote(base::http::Redacted(url)), curl_url_strerror(rc));
  const std::string scheme = lower(part(u.get(), CURLUPART_SCHEME));
  const std::string host = lower(part(u.get(), CURLUPART_HOST));
  if (scheme == "https") return {};
  if (scheme == "http" && base::IsLoopbackHost(host)) return {};
  return base::errorf(
      "{} is not an https address \u2014 zv takes updates only over https "
      "(plain http only from a loopback address)",
      base::quote(base::http::Redacted(url)));
}

}  // namespace zv::selfupdate
