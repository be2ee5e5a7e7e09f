// Fuzzes the decoding of outside input: error bodies and stream frames.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zvclient/client/client.h"
#include "zvclient/client/internal.h"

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

  (void)retryAfter(in);
  // The summary keeps its bound whatever the body: 200 bytes plus "…".
  std::string s = summarise(in);
  if (s.size() > 200 + 3) std::abort();
  return 0;
}
