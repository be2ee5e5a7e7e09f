// Fuzzes the decoding of outside input: error bodies and stream frames.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zvclient/client/client.h"
#include "zvclient/client/internal.h"
#include "zvclient/client/json_internal.h"

using namespace zvclient::client;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (size == 0) in = {};

  APIError e = APIErrorFrom(409, in);
  (void)e.Error();
  (void)e.Collision();
  (void)e.NeedsTopUp();

  ProgressFrame p;
  if (detail::progressLine(in, p) == detail::FrameAction::End && p.End.empty()) std::abort();
  LogFrame l;
  if (detail::logLine(in, l) == detail::FrameAction::Deliver && l.Line.empty()) std::abort();

  // The fast frame reader agrees with the tree decoder whenever it answers.
  ProgressFrame fast, tree;
  detail::FastDecode r = detail::decodeFrameFast(in, fast);
  if (r != detail::FastDecode::Unsure) {
    bool treeOK = !detail::decode(in, tree);
    if ((r == detail::FastDecode::Ok) != treeOK) std::abort();
    if (treeOK && !(fast == tree)) std::abort();
  }
  LogFrame lfast, ltree;
  r = detail::decodeFrameFast(in, lfast);
  if (r != detail::FastDecode::Unsure) {
    bool treeOK = !detail::decode(in, ltree);
    if ((r == detail::FastDecode::Ok) != treeOK) std::abort();
    if (treeOK && !(lfast == ltree)) std::abort();
  }

  (void)retryAfter(in);
  // The summary keeps its bound whatever the body: 200 bytes plus "…".
  std::string s = summarise(in);
  if (s.size() > 200 + 3) std::abort();
  return 0;
}
