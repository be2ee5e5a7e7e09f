// Checks a bundle upload as its multipart parts stream in: the manifest
// against the parts, each archive's gzip and the SHA-256 of its tar stream,
// and the secrets the compose file needs. Nothing but the manifest and the
// compose file is kept in memory; secret values are counted, never kept.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace devplatform {

struct PortSpec {
  int64_t target = 0;
  std::optional<int64_t> published;
  std::string protocol = "tcp";
};

// What an accepted upload carries.
struct CheckedUpload {
  std::string deployment;  // empty when the manifest names none
  bool force = false;
  bool partial = false;
  std::vector<std::string> services;  // compose services, sorted
  std::vector<std::string> built;     // services with a build context, sorted
  std::map<std::string, std::vector<PortSpec>> ports;
  std::string digest;  // of the compose text and every archive digest
  std::string failAt;  // "x-devplatform-fail" of the compose file: "", "build", "rollout"
  bool noURL = false;  // "x-devplatform-no-url: true": the answer carries no url
};

// Reverses the %q quoting of a part name (\" \\ \n \t \r \xNN \uNNNN).
std::string UnquotePartName(const std::string& raw);

class UploadChecker {
 public:
  UploadChecker();
  ~UploadChecker();
  UploadChecker(const UploadChecker&) = delete;
  UploadChecker& operator=(const UploadChecker&) = delete;

  // A new part begins (the previous one ends). `name` is already unquoted.
  void beginPart(const std::string& name, const std::string& filename);
  // Bytes of the current part.
  void data(const char* p, size_t n);
  // Ends the body and checks everything; the first problem found is the error.
  [[nodiscard]] base::Result<CheckedUpload> finish();

 private:
  struct Part;
  void endPart();
  base::Result<CheckedUpload> check();
  void fail(std::string message);

  std::string error_;
  std::unique_ptr<Part> current_;
  std::string manifest_;
  std::string compose_;
  bool sawManifest_ = false;
  bool sawCompose_ = false;
  std::map<std::string, std::string> archives_;  // part name -> tar digest
  std::map<std::string, bool> secrets_;          // part names "secret:svc:id"
};

}  // namespace devplatform
