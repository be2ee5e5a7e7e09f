// Content digests: validation of the "sha256:<hex>" form that names blob files,
// and a streaming SHA-256.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zv::oci {

// True for "sha256:" followed by exactly 64 lower-case hexadecimal digits: the
// only form allowed to name a file under blobs/sha256/.
bool ValidDigest(std::string_view digest);

// The hexadecimal part of a valid digest.
std::string_view DigestHex(std::string_view digest);

// SHA-256 over bytes fed in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The digest as 64 lower-case hexadecimal digits; the hasher is spent afterwards.
  std::string hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "sha256:" and the SHA-256 of data.
std::string DigestOf(std::string_view data);

}  // namespace zv::oci
