// Image references come from the user and from compose files: parsing must
// never crash, and a parsed reference written back out parses to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/host.h"
#include "oci/digest.h"
#include "oci/reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)base::IsLoopbackHost(zv::oci::HostOf(text));
  auto ref = zv::oci::ParseReference(text);
  if (!ref.ok()) return 0;
  if (ref->registry.empty() || ref->repository.empty()) std::abort();
  if (ref->tag.empty() && ref->digest.empty()) std::abort();
  if (!ref->digest.empty() && !zv::oci::ValidDigest(ref->digest)) std::abort();
  (void)base::IsLoopbackHost(zv::oci::HostOf(ref->APIHost()));
  std::string again = ref->registry + "/" + ref->repository;
  if (!ref->tag.empty()) again += ":" + ref->tag;
  if (!ref->digest.empty()) again += "@" + ref->digest;
  auto reparsed = zv::oci::ParseReference(again);
  if (!reparsed.ok() || !(*reparsed == *ref)) std::abort();
  return 0;
}
