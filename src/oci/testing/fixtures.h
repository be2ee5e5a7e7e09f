// Test fixtures for image forwarding: OCI layouts built from generated layers,
// a real registry (Debian's docker-registry) on loopback, plain or with TLS and
// htpasswd logins, filled with skopeo; and a Docker client configuration.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace zv::ocitest {

// True when program is on PATH; tests skip with a reason otherwise.
bool HaveProgram(const std::string& program);

// Writes an OCI layout in dir holding one image per platform ("linux/amd64"),
// each with layers of the given sizes (pseudo-random bytes from seed, gzip-wrapped
// tars). With one platform index.json names the image manifest; with several it
// names an image index of them. Returns the top manifest's digest.
std::string BuildLayout(const std::string& dir, const std::vector<std::string>& platforms,
                        const std::vector<size_t>& layerSizes, unsigned seed, const std::string& tag = "v1");

// Wraps the image or index that index.json of the layout in dir names in one
// more image index and names that instead, under tag; the entry's media type
// is declared, when not empty, instead of its own. Returns the new index's digest.
std::string NestLayout(const std::string& dir, const std::string& tag = "v1",
                       const std::string& declared = "");

struct RegistryOptions {
  bool tls = false;
  std::string user;  // with a password: htpasswd authentication
  std::string password;
};

// A docker-registry process on 127.0.0.1 with its own storage, removed with it.
class Registry {
 public:
  static std::unique_ptr<Registry> Start(RegistryOptions opts = {});
  ~Registry();

  // "127.0.0.1:PORT"
  const std::string& host() const { return host_; }
  // The certificate to trust (SSL_CERT_FILE) when tls.
  const std::string& certFile() const { return cert_; }
  // skopeo copy oci:layout:tag docker://host/repo:tag (--all); "" on success,
  // else skopeo's output.
  std::string push(const std::string& layoutDir, const std::string& tag, const std::string& repo);

 private:
  Registry() = default;
  zvtest::TempDir dir_;
  RegistryOptions opts_;
  std::string host_, cert_, authFile_;
  std::unique_ptr<zvtest::Child> child_;
};

// A fake registry on loopback whose manifest answers and whose blobs never
// finish: for stalls and cancellation in the middle of a pull.
class StallingRegistry {
 public:
  StallingRegistry();
  ~StallingRegistry();
  StallingRegistry(const StallingRegistry&) = delete;
  StallingRegistry& operator=(const StallingRegistry&) = delete;
  std::string host() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A fake registry on loopback (plain HTTP) serving the layout in dir as the
// repository "app": its tags from index.json, manifests and blobs by digest.
class LayoutRegistry {
 public:
  explicit LayoutRegistry(std::string dir);
  ~LayoutRegistry();
  LayoutRegistry(const LayoutRegistry&) = delete;
  LayoutRegistry& operator=(const LayoutRegistry&) = delete;
  std::string host() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A Docker engine stand-in on a Unix socket that answers every request with
// 200, as an engine's ping does.
class FakeEngine {
 public:
  explicit FakeEngine(const std::string& path);
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A free TCP port on 127.0.0.1 (bound, then released).
int FreePort();

// A Docker client configuration for a registry login ({"auths": ...}) as JSON.
std::string AuthsConfig(const std::string& registry, const std::string& user, const std::string& password);

}  // namespace zv::ocitest
