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

// Told of a reference without a default or alternative ($V, ${V}) that gave an
// empty string: the variable's name and whether it is set (to "").
using OnBlank = std::function<void(std::string_view name, bool set)>;

// Sentinel-free errors: "invalid interpolation format" or
// "required variable X is missing a value[: msg]".
[[nodiscard]] base::Result<std::string> Substitute(std::string_view in, const Lookup& lookup,
                                                   const OnBlank& onBlank = {});

// Told of each unset variable that a value used without a default, with the
// value's mark; a variable used twice in one value is told once for it.
using UnsetVariableSeen = std::function<void(const std::string& name, const Mark& at)>;

// Substitutes every string scalar below v (never keys). `path` is the dotted
// path of v, used in messages; errors name the file and line of the value. A
// value in which a variable used without a default was unset or empty carries
// the fact in its mark (blankedBy), so later errors about it can name it.
[[nodiscard]] base::Status InterpolateTree(Value& v, const std::map<std::string, std::string>& env,
                                           const std::string& path, const UnsetVariableSeen& onUnset = {});

}  // namespace zv::compose
