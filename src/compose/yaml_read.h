// Reading Compose YAML into Value trees: anchors, aliases and merge keys
// resolved, !reset/!override kept as tags, duplicate keys refused, alias
// expansion bounded.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "compose/value.h"

namespace zv::compose {

// Limits on what one document may expand to (alias bombs).
inline constexpr size_t kMaxNodes = 250'000;
inline constexpr int kMaxDepth = 200;

// Every document of `text`; errors name `file` and the line.
[[nodiscard]] base::Result<std::vector<Value>> ParseDocuments(std::string_view text,
                                                              std::shared_ptr<const std::string> file);

// True when YAML would read this plain text as something other than a string
// (null, boolean, number), under either YAML 1.1 or 1.2 rules.
bool ResolvesAsNonString(std::string_view text);

}  // namespace zv::compose
