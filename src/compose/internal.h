// Shared pieces of the loader: canonical forms, merge rules and the YAML
// emitter, all on Value trees.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "compose/compose.h"
#include "compose/value.h"

namespace zv::compose {

// How relative paths of one file are resolved.
struct PathContext {
  std::string baseDir;  // absolute
  bool resolve = true;
  const std::map<std::string, std::string>* env = nullptr;
  size_t* portBudget = nullptr;  // ports that ranges may still expand to
};

// Port ranges of one load expand to at most this many entries.
inline constexpr size_t kMaxPorts = 65536;

// Error with the node's "file:line: " prefix when known, and for a scalar that
// interpolation left blank in part, the variables that did it: " (variable X is not set)".
base::Error errorAt(const Value& at, std::string msg);

// Makes `p` absolute against ctx.baseDir, expanding a leading ~.
std::string resolvePath(const PathContext& ctx, const std::string& p);

// Rewrites a service (in place) into its long, canonical form.
[[nodiscard]] base::Status CanonicalService(const std::string& name, Value& svc, const PathContext& ctx);

// Canonical form of a top-level network/volume/secret/config entry.
[[nodiscard]] base::Status CanonicalResource(const std::string& section, const std::string& name, Value& v,
                                             const PathContext& ctx);

// Merges `over` into `base` by the merge rules; `path` holds the keys of
// base's position ({"services", "web"}, ...). Tags !reset and !override apply.
void MergeInto(Value& base, const Value& over, std::vector<std::string>& path);
// The same, consuming `over` (its subtrees move into base).
void MergeInto(Value& base, Value&& over, std::vector<std::string>& path);

// A copy of v without !reset entries and without tags.
Value Clean(const Value& v);
// The same, in place.
void CleanInPlace(Value& v);

// YAML text of a Value: two-space indentation, keys in the order given.
std::string Emit(const Value& v);

// Scalar text of a string-ish value ("" for non-scalars).
std::string scalarText(const Value& v);

// Compose files and env files are read whole, up to this size.
inline constexpr size_t kMaxComposeFileBytes = 16 << 20;

// True when err is a failure to open a file that does not exist.
bool isNotFound(const base::Error& err);

}  // namespace zv::compose

namespace zv::compose {

// The merged project's sections, each a mapping.
struct Sections {
  Value* services = nullptr;
  Value* networks = nullptr;
  Value* volumes = nullptr;
  Value* secrets = nullptr;
  Value* configs = nullptr;
};

// The merged project declares at least one service (enabled or not); `files`
// name the project in the message.
[[nodiscard]] base::Status checkServicesDeclared(const Sections& s, const std::vector<std::string>& files);

// Every enabled service has an image or a build, and names only declared
// networks, volumes, secrets, configs and enabled (or optional) dependencies.
[[nodiscard]] base::Status checkReferences(const Sections& s, const std::set<std::string>& enabled);

// No dependency cycle among the enabled services.
[[nodiscard]] base::Status checkCycles(const Value& services, const std::set<std::string>& enabled);

// Every key and string is UTF-8 (the file's text is checked as it is read;
// this catches what came from elsewhere: HOME, the project directory).
[[nodiscard]] base::Status checkText(const Value& root);

// Typed model ⇄ canonical Value (mapping keys sorted).
Service serviceFromValue(const std::string& name, Value v);
Value serviceToValue(const Service& s);
Resource resourceFromValue(const Value& v);
Value resourceToValue(const Resource& r);
FileObject fileObjectFromValue(const Value& v);
// Secrets never carry content; configs carry it unless they name a variable.
Value fileObjectToValue(const FileObject& f, bool isSecret);
// Sorts every mapping below v by key (byte order).
void SortKeys(Value& v);

}  // namespace zv::compose
