// Repository detection: the repository root and checked-out branch read from
// the ".git" entry and HEAD, and the slugs that name applications and
// deployments. Nothing here fails loudly: a problem means "not found".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zv::detect {

// The nearest directory from dir upwards that holds an entry named ".git".
std::optional<std::string> RepoRoot(const std::string& dir);

// The branch checked out in the repository holding dir ("feature/login").
std::optional<std::string> Branch(const std::string& dir);

// The git directory a ".git" entry stands for (itself, or a "gitdir:" file's target).
std::optional<std::string> resolveGitDir(const std::string& path);

// Lower-case letters, digits and single inner hyphens, at most 63 characters.
std::string Slugify(std::string_view text);

// Slug of the repository root's name (or of dir's own name outside a repository).
std::string AppName(const std::string& dir);

// Slug of the checked-out branch, or "".
std::string Deployment(const std::string& dir);

}  // namespace zv::detect
