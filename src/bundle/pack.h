// Build-context packing: a directory becomes one reproducible gzip-compressed tar
// archive plus the SHA-256 of its tar stream; additional build contexts become
// packed directories or references.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/byte_buffer.h"
#include "archive/gzip_writer.h"
#include "archive/spill.h"
#include "archive/tar_writer.h"
#include "base/context.h"
#include "base/result.h"
#include "bundle/dockerignore.h"
#include "compose/compose.h"

namespace zv::packcache {
class Store;
}

namespace zv::bundle {

// Bytes held once and shared by every record that carries them: services built
// from one context share its archive. Copies share; the bytes never change. A
// large archive lives in a temporary file instead of memory, removed when the
// last copy goes.
class SharedBytes {
 public:
  SharedBytes() = default;
  // Implicit: an archive becomes shared where it is stored.
  SharedBytes(archive::ByteBuffer bytes)
      : p_(std::make_shared<const archive::ByteBuffer>(std::move(bytes))) {}
  SharedBytes(std::unique_ptr<archive::SpillFile> file) : f_(std::move(file)) {}

  const char* data() const { return view().data(); }
  size_t size() const { return p_ ? p_->size() : f_ ? static_cast<size_t>(f_->size()) : 0; }
  bool empty() const { return size() == 0; }
  // A file's bytes are mapped on first use: readers of large archives stream
  // filePath() instead.
  std::string_view view() const { return p_ ? p_->view() : f_ ? f_->view() : std::string_view(); }
  std::string str() const { return std::string(view()); }
  // True when the bytes live in a temporary file, filePath().
  bool inFile() const { return f_ != nullptr; }
  std::string filePath() const { return f_ ? f_->path() : std::string(); }
  const archive::SpillFile* file() const { return f_.get(); }
  // True when both hold the very same bytes, not merely equal ones.
  bool sharesWith(const SharedBytes& other) const { return (p_ && p_ == other.p_) || (f_ && f_ == other.f_); }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) { return a.view() == b.view(); }
  friend bool operator==(const SharedBytes& a, const archive::ByteBuffer& b) { return a.view() == b.view(); }

 private:
  std::shared_ptr<const archive::ByteBuffer> p_;
  std::shared_ptr<const archive::SpillFile> f_;
};

// One named additional build context of a service.
struct AdditionalContext {
  std::string Name;       // the key in build.additional_contexts
  bool Local = false;     // a local directory that was packed
  std::string Dir;        // absolute path of that directory
  std::string SHA256;     // digest of the archive that travels for this entry
  SharedBytes TarGz;      // the packed directory's archive
  std::string Kind;       // "image" once forwarding replaced the entry
  std::string ImagePath;  // temporary file holding that image archive
  std::string Reference;  // the value as written, for a reference

  // True when an archive for this entry goes into the upload.
  bool Uploaded() const { return Local || Kind == "image"; }
};

// A top-level path of a packed directory and the file bytes packed under it
// (a directory's summed, as du would; "/" ends a directory's path).
struct PathSize {
  std::string path;
  uint64_t bytes = 0;
  friend bool operator==(const PathSize&, const PathSize&) = default;
};

// How many of the largest paths a pack keeps.
inline constexpr size_t kLargestPaths = 5;

// One packed directory.
struct PackedContext {
  SharedBytes archive;            // one gzip member holding the tar stream
  std::string digest;             // SHA-256 of the tar stream, 64 lowercase hex digits
  std::vector<PathSize> largest;  // the largest top-level paths, largest first, then by path
};

struct PackOptions {
  archive::GzipOptions gzip = archive::kContextGzip;  // the bytes depend on block size and level only
  // An archive larger than this moves to a "zv-pack-*" file in tempDir (empty:
  // the system's temporary directory).
  size_t spillAbove = archive::kSpillAbove;
  std::string tempDir;
  // The on-disk pack cache; empty: the one the environment names, if any.
  std::shared_ptr<packcache::Store> cache;
  bool noCache = false;  // pack without any
};

// Packs dir (absolute or relative to the working directory), honouring its
// .dockerignore; the top-level Dockerfile is always kept. Gives way to ctx between
// entries: the archive so far is dropped and ctx.err() returned.
[[nodiscard]] base::Result<PackedContext> packContext(const base::Context& ctx, std::string_view dir,
                                                      const PackOptions& options = {});

// The same, also keeping each path of `keep` ("/"-separated, relative to dir) that
// .dockerignore leaves out, with the directories above it as bare entries: a build
// context always carries the Dockerfile its build names and its .dockerignore.
[[nodiscard]] base::Result<PackedContext> packContext(const base::Context& ctx, std::string_view dir,
                                                      const std::vector<std::string>& keep,
                                                      const PackOptions& options);

// A packed directory whose archive may be shared.
struct SharedPack {
  SharedBytes archive;
  std::string digest;
  std::vector<PathSize> largest;
};

// Packs each directory once per cache: asking again for the same directory (by its
// real path) with the same kept paths shares the first archive. Failures are not kept.
class PackCache {
 public:
  [[nodiscard]] base::Result<SharedPack> pack(const base::Context& ctx, const std::string& dir,
                                              const std::vector<std::string>& keep,
                                              const PackOptions& options);
  // Directories packed so far.
  size_t size() const { return done_.size(); }

 private:
  std::map<std::pair<std::string, std::vector<std::string>>, SharedPack> done_;
};

// Reads dir/.dockerignore: no value when the file is missing or holds no pattern.
// Only a regular file is read (a FIFO, device or directory fails by name).
[[nodiscard]] base::Result<std::optional<IgnoreMatcher>> loadDockerignore(const base::Context& ctx,
                                                                          std::string_view dir);

// The tar name of the entry at rel, a path relative to the packed directory
// written with separator: "/" between names on every system, and a trailing
// "/" for a directory (sub\file.txt on Windows is sub/file.txt).
std::string EntryName(std::string_view rel, bool directory, char separator);

// Writes the root entry "./" (directory, 0755).
[[nodiscard]] base::Status writeRoot(archive::TarWriter& tw);

// Writes the entry for rel ("/"-separated, relative to dir) from the file system,
// without following links, and a regular file's content.
[[nodiscard]] base::Status writeEntry(archive::TarWriter& tw, std::string_view dir, std::string_view rel);

// The service's additional contexts in key order: references kept as written,
// directories (absolute, as the loader hands them over) packed, through `cache`
// when one is given.
[[nodiscard]] base::Result<std::vector<AdditionalContext>> additionalContexts(const base::Context& ctx,
                                                                              const compose::Service& service,
                                                                              const PackOptions& options = {},
                                                                              PackCache* cache = nullptr);

}  // namespace zv::bundle
