// The temporaries and the atomic replace, on the calls of files_posix.cpp.
//
// ReplaceAtomically: the new content goes to a fresh temporary beside path
// (same directory, so the rename cannot cross file systems), is flushed, and
// only then renamed over path; the directory is flushed last so that the
// rename itself survives a crash. A reader sees the old file or the new one,
// never a part.
#include "base/files.h"
#include "base/text.h"

#include <cerrno>

#include <openssl/rand.h>

namespace base {
namespace {

constexpr int kTempAttempts = 100;

std::string randomPart() {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) return {};
  return HexLower(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

int errnumOf(const Status& st) {
  const auto* pe = as<PathError>(st.error());
  return pe ? pe->errnum() : 0;
}

// A file system that has no flush for this file (some network and FUSE ones)
// has nothing more to write out.
bool flushed(const Status& st) {
  if (st.ok()) return true;
  int e = errnumOf(st);
  return e == EINVAL || e == ENOTSUP || e == EOPNOTSUPP;
}

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates <stem><random><suffix>, drawing again while the name is taken.
Result<TempFile> createTemp(const std::function<std::string()>& next, const std::string& stem,
                            std::string_view suffix, int mode) {
  Error last;
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::string part = next();
    if (part.empty())
      return pathError("open", stem + "*" + std::string(suffix), newError("no random source for the name"));
    std::string path = stem + part + std::string(suffix);
    auto fd = CreateExclusive(path, mode);
    if (fd.ok()) return TempFile{std::move(path), std::move(fd).value()};
    last = fd.error();
    const auto* pe = as<PathError>(last);
    if (!pe || pe->errnum() != EEXIST) break;
  }
  return last;
}

}  // namespace

Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix, std::string_view suffix,
                            int mode) {
  return CreateTempWith(randomPart, dir, prefix, suffix, mode);
}

Result<TempFile> CreateTempWith(const std::function<std::string()>& next, const std::string& dir,
                                std::string_view prefix, std::string_view suffix, int mode) {
  return createTemp(next, dir + "/" + std::string(prefix), suffix, mode);
}

Status ReplaceAtomically(const std::string& path, int mode, std::string_view data,
                         OnFailedRename onFailedRename) {
  const std::string dir = dirOf(path);
  ZV_ASSIGN_OR_RETURN(TempFile tmp, createTemp(randomPart, path + ".tmp-", "", mode));
  // Removed on every way out until renamed (or kept by a failed rename on request).
  struct Remover {
    const std::string& path;
    bool live = true;
    ~Remover() {
      if (live) (void)RemoveFile(path);
    }
  } remover{tmp.path};

  ZV_TRY(WriteAll(tmp.fd.get(), data, tmp.path));
  if (Status st = Sync(tmp.fd.get(), tmp.path); !flushed(st)) return st;
  ZV_TRY(Close(tmp.fd, tmp.path));
  if (Status st = Rename(tmp.path, path); !st.ok()) {
    if (onFailedRename == OnFailedRename::kKeep) remover.live = false;
    return st;
  }
  remover.live = false;
  if (Status st = SyncDir(dir); !flushed(st)) return st;
  return {};
}

}  // namespace base
