// The bundle upload: one streamed multipart/form-data request that carries a
// bundle (manifest, Compose YAML, archives, secrets, forwarded images) to the
// platform as a new revision of a deployment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "bundle/bundle.h"
#include "upload/multipart.h"
#include "upload/records.h"
#include "zvclient/client/client.h"

namespace zv::upload {

// Uploads the bundle as a new revision of `deployment` (empty: the platform's
// default) of application `app` in organization `org` (empty: none named).
// The body is streamed with its exact length sent up front; `progress` (may be
// empty) gets (bytes sent, total) on the writer thread. A refusal is "bundle
// upload failed: <APIError>", the APIError reachable with base::as.
[[nodiscard]] base::Result<Deployment> Bundle(const base::Context& ctx, const zvclient::client::Client& client,
                                              const std::string& app, const std::string& deployment,
                                              const std::string& org, const bundle::Bundle& b,
                                              const std::vector<ForwardedImage>& images, bool force,
                                              const ProgressFunc& progress);

// Writes the whole multipart body: manifest, compose, each context with its
// additional contexts and build secrets, the mounted secrets no build secret
// of the same service already carries, one part per forwarded archive, and the
// closing boundary. The first failure ends it.
[[nodiscard]] base::Status writeBody(base::Writer& w, const std::string& boundary, std::string_view manifestJSON,
                                     const bundle::Bundle& b, const std::vector<ForwardedImage>& images);

// 30 random bytes as 60 lowercase hexadecimal digits.
[[nodiscard]] base::Result<std::string> newBoundary();

}  // namespace zv::upload
