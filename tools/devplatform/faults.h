// The table of injected faults: which request a fault applies to, counted per
// fault, so "the third GET of /cli/me answers 503" can be set up.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/devplatform/devplatform.h"

namespace devplatform {

// True for the kinds that act inside a stream ("drop", "hangup", "silent").
bool StreamFault(const std::string& kind);

// True when `path` matches `pattern`, where '*' matches any run of characters.
bool MatchRoute(const std::string& pattern, const std::string& path);

[[nodiscard]] base::Result<Fault> FaultFromJSON(const nlohmann::json& j);
nlohmann::json FaultToJSON(const Fault& f);

class FaultTable {
 public:
  void add(Fault f);
  void clear();
  // The fault that applies to this request, counting it against every fault
  // whose route and method match. Streams ask with stream = true: only "drop",
  // "hangup" and "silent" apply to them there; other requests never get them.
  std::optional<Fault> take(const std::string& method, const std::string& path, bool stream);
  nlohmann::json list() const;

 private:
  struct Entry {
    Fault fault;
    int seen = 0;  // matching requests so far
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace devplatform
