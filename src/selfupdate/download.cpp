#include "selfupdate/download.h"

#include <openssl/evp.h>

#include "base/text.h"
#include "selfupdate/source.h"

namespace zv::selfupdate {
namespace {

std::string asciiLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

base::Result<std::string> download(const base::Context& ctx, const base::http::Client& http,
                                   const Artifact& artifact) {
  // The name comes from the manifest: shown with its control characters escaped.
  const std::string file = base::EscapeControls(artifact.File);
  auto failed = [&](const base::Error& cause) {
    return base::wrapf(cause, "downloading {}: {}", file, cause.message());
  };
  if (base::Error e = checkUpdateURL(artifact.URL)) return failed(e);
  base::http::Request req;
  req.url = artifact.URL;
  req.checkRedirect = checkUpdateURL;
  auto resp = http.Send(ctx, std::move(req));
  if (!resp.ok()) return failed(resp.error());
  if (resp->status != 200) return base::errorf("downloading {}: {}", file, statusText(resp->status));

  std::string data;
  base::Error readErr = resp->readAll(data, kBinaryLimit);
  resp->close();
  if (readErr) return failed(readErr);

  const std::string got = sha256Hex(data);
  if (got != asciiLower(artifact.SHA256))
    return base::errorf(
        "checksum mismatch on {}: the manifest says {}, the download hashes to {} \u2014 nothing was "
        "replaced",
        file, base::EscapeControls(artifact.SHA256), got);
  return data;
}

}  // namespace zv::selfupdate
