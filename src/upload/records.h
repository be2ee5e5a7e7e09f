// The records of the bundle upload: the forwarded images it carries, the
// manifest that describes its parts, and the platform's answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bundle/bundle.h"

namespace zv::upload {

// One service image shipped as a local image archive. Entries for the same
// image share ContextSHA256 and TarGzPath.
struct ForwardedImage {
  std::string Service;        // the service whose image this stands for
  std::string Image;          // the reference as the service names it
  std::string ContextSHA256;  // of the tar stream inside the gzip file
  std::string TarGzPath;      // temporary file holding the archive (the caller's)
  friend bool operator==(const ForwardedImage&, const ForwardedImage&) = default;
};

// The platform's answer to an upload (not the client library's Deployment).
struct Deployment {
  std::string ID;        // id
  int64_t Sequence = 0;  // sequence
  std::string Status;    // status
  std::string Digest;    // digest
  std::string URL;       // url, may be empty
  std::string Warning;   // warning, may be absent
  friend bool operator==(const Deployment&, const Deployment&) = default;
};

struct manifestAdditionalCtx {
  std::string Name;           // name
  std::string ContextSHA256;  // contextSha256
  std::string Kind;           // kind, left out when empty
  friend bool operator==(const manifestAdditionalCtx&, const manifestAdditionalCtx&) = default;
};

struct manifestCtx {
  std::string Service;                                    // service
  std::string ContextSHA256;                              // contextSha256
  std::string Dockerfile;                                 // dockerfile
  std::vector<manifestAdditionalCtx> AdditionalContexts;  // additionalContexts, left out when empty
  friend bool operator==(const manifestCtx&, const manifestCtx&) = default;
};

struct manifestImage {
  std::string Service;        // service
  std::string Image;          // image
  std::string ContextSHA256;  // contextSha256
  friend bool operator==(const manifestImage&, const manifestImage&) = default;
};

// The document of the "manifest" part; members are written in this order.
struct manifest {
  std::string Client = "zv";          // client
  std::string Deployment;             // deployment, left out when empty
  std::vector<manifestCtx> Contexts;  // contexts, null when empty
  std::vector<manifestImage> Images;  // images, left out when empty
  bool Force = false;                 // force, left out when false
  bool Partial = false;               // partial, left out when false
  friend bool operator==(const manifest&, const manifest&) = default;
};

// The manifest of a bundle: one context per build in bundle order (with the
// additional contexts that travel), one image per forwarded image.
manifest newManifest(const bundle::Bundle& b, const std::vector<ForwardedImage>& images,
                     const std::string& deployment, bool force);

// Compact JSON, members in declaration order. Fails on text that is not UTF-8.
[[nodiscard]] base::Result<std::string> encodeManifest(const manifest& m);

// Decodes an answer body; unknown members are ignored, missing and null ones
// stay empty. The failure is the decoder's.
[[nodiscard]] base::Result<Deployment> decodeDeployment(std::string_view body);

}  // namespace zv::upload
