// Variable substitution in Compose values: $VAR, ${VAR}, ${VAR:-d}, ${VAR-d},
// ${VAR:?e}, ${VAR?e}, ${VAR:+a}, ${VAR+a}, nesting in arguments, $$.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "compose/value.h"

namespace zv::compose {

using Lookup = std::function<std::optional<std::string>(std::string_view)>;

// Sentinel-free errors: "invalid interpolation format" or
// "required variable X is missing a value[: msg]".
[[nodiscard]] base::Result<std::string> Substitute(std::string_view in, const Lookup& lookup);

// Substitutes every string scalar below v (never keys). `path` is the dotted
// path of v, used in messages; errors name the file and line of the value.
[[nodiscard]] base::Status InterpolateTree(Value& v, const std::map<std::string, std::string>& env,
                                           const std::string& path);

}  // namespace zv::compose
