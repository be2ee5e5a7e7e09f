// The order of zv versions: a numeric core, then pre-release identifiers as
// semantic versioning orders them; a leading "v" and build metadata are ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::selfupdate {

// -1 when a is older than b, 0 when they are the same build, 1 when a is newer.
int compareVersions(std::string_view a, std::string_view b);

// (core numbers, pre-release identifiers) of a version text.
std::pair<std::vector<int64_t>, std::vector<std::string>> splitVersion(std::string_view text);

// Compares numeric cores; a missing position counts as 0.
int compareCore(const std::vector<int64_t>& a, const std::vector<int64_t>& b);

// Compares pre-release lists; an empty list (a release) is newer than any other.
int comparePrerelease(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Compares two identifiers: numerically when both are numbers, a number below
// a word, words byte by byte.
int compareIdentifier(std::string_view x, std::string_view y);

}  // namespace zv::selfupdate
