// Windows keeps no pack cache yet: its key reads POSIX metadata (inode, ctime,
// owner) that Windows reports differently, and its store maps and hard-links
// files. Every context is packed as with ZV_CACHE=off, which gives the same
// archive bytes; this file stands in for key.cpp and store.cpp so that their
// callers need no system test of their own.
#include <string>

#include <fmt/format.h>

#include "base/env.h"
#include "base/files.h"
#include "packcache/key.h"
#include "packcache/store.h"

namespace zv::packcache {

EntryMeta MetaOf(std::string_view path, const struct stat& st, std::string linkTarget) {
  EntryMeta m;
  m.path = std::string(path);
  m.mode = static_cast<uint32_t>(st.st_mode);
  m.size = static_cast<uint64_t>(st.st_size);
  m.linkTarget = std::move(linkTarget);
  return m;
}

base::FileInfo InfoOf(const EntryMeta&) { return {}; }

// Never asked for: without a store there is no metadata pass.
std::vector<EntryStat> ReadEntryStats(const std::string&, const std::vector<std::string>& paths) {
  std::vector<EntryStat> out(paths.size());
  for (EntryStat& e : out) e.err = base::newError("pack cache: not kept on Windows");
  return out;
}

base::Result<std::vector<EntryMeta>> ReadEntryMetas(const std::string&, const std::vector<std::string>&) {
  return base::newError("pack cache: not kept on Windows");
}

std::string ContextKey(const ContextInput&) { return {}; }
std::string BlockKey(const archive::BlockInput&) { return {}; }
bool IsRacy(const EntryMeta&, int64_t) { return true; }

void Debug(std::string_view line) {
  const std::string v = base::Getenv("ZV_DEBUG");
  if (v.empty() || v == "0") return;
  const std::string text = fmt::format("zv: debug: {}\n", line);
  (void)base::WriteAll(2, text, "stderr");
}

std::optional<Settings> SettingsFromEnvironment() { return std::nullopt; }

base::Result<std::shared_ptr<Store>> Store::Open(Settings) {
  return base::newError("pack cache: not kept on Windows");
}

std::shared_ptr<Store> Store::FromEnvironment() { return nullptr; }

// No Store is ever made on Windows; these keep the class whole for the linker.
int64_t Store::now() const { return 0; }
std::string Store::contextPath(const std::string&, std::string_view) const { return {}; }
void Store::removeContext(const std::string&) {}
std::optional<CachedContext> Store::findContext(const std::string&, const std::vector<EntryMeta>&, size_t,
                                                const std::string&) {
  return std::nullopt;
}
base::Result<base::TempFile> Store::newArchiveFile() const {
  return base::newError("pack cache: not kept on Windows");
}
uint64_t Store::saveContext(const std::string&, std::string_view, const archive::SpillFile*,
                            const std::string&, const std::vector<std::pair<std::string, uint64_t>>&,
                            const Blocks*, const std::string&) {
  return 0;
}
struct Store::Blocks::Index {};
Store::Blocks::Blocks(Store& store) : store_(store) {}
Store::Blocks::~Blocks() = default;
void Store::Blocks::readIndexes() {}
bool Store::Blocks::load(const archive::BlockInput&, std::string&, std::vector<char>&, size_t&, uint32_t&,
                         bool&) {
  return false;
}
void Store::Blocks::placed(const archive::PlacedBlock&) {}
void Store::settle(uint64_t) {}
uint64_t Store::evict(uint64_t) { return 0; }
uint64_t Store::size() const { return 0; }

}  // namespace zv::packcache
