// tarGzip: the tar stream goes straight through the gzip engine into the file,
// so no archive is held in memory.
#include <algorithm>
#include <vector>

#include "archive/gzip_writer.h"
#include "archive/tar_writer.h"
#include "base/file_info.h"
#include "base/files.h"
#include "base/fs.h"
#include "ocipull/pull.h"

namespace zv::ocipull {
namespace {

// The modes the layout's files were created with reach disk through the
// umask: written from disk, the same image would get another digest under
// umask 077 than under 022.
constexpr uint32_t kFileMode = 0644;
constexpr uint32_t kDirectoryMode = 0755;

base::Status walk(const base::Context& ctx, archive::TarWriter& tw, const std::string& root,
                  const std::string& rel) {
  const std::string dirPath = rel.empty() ? root : root + "/" + rel;
  ZV_ASSIGN_OR_RETURN(std::vector<base::DirEntry> entries, base::ReadDir(dirPath));
  std::vector<std::string> names;
  for (base::DirEntry& e : entries) names.push_back(std::move(e.name));
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    // A layout can be gigabytes: Ctrl-C stops the packing between entries and inside each copy.
    if (ctx.done()) return ctx.err();
    const std::string relName = rel.empty() ? n : rel + "/" + n;
    const std::string full = root + "/" + relName;
    ZV_ASSIGN_OR_RETURN(base::FileInfo st, base::Lstat(full));
    archive::TarHeader h;
    if (st.type == base::FileType::kDirectory) {
      h.mode = kDirectoryMode;
      h.type = archive::TarType::kDirectory;
      h.name = relName + "/";
      ZV_TRY(tw.writeHeader(h));
      ZV_TRY(walk(ctx, tw, root, relName));
    } else if (st.type == base::FileType::kRegular) {
      h.mode = kFileMode;
      h.type = archive::TarType::kRegular;
      h.name = relName;
      h.size = st.size;
      ZV_ASSIGN_OR_RETURN(base::Fd fd, base::OpenRead(full, {.followSymlinks = false}));
      ZV_TRY(tw.writeHeader(h));
      ZV_TRY(tw.copyFrom(fd.get(), full, &ctx));
    } else {
      // A layout holds only directories and regular files.
      return base::errorf("tar: {}: not a regular file or directory", full);
    }
  }
  return {};
}

}  // namespace

base::Result<std::string> tarGzip(const std::string& directory, const std::string& destination) {
  return tarGzip(base::Context::Background(), directory, destination);
}

base::Result<std::string> tarGzip(const base::Context& ctx, const std::string& directory,
                                  const std::string& destination) {
  ZV_ASSIGN_OR_RETURN(base::Fd fd, base::OpenWrite(destination, 0666));
  archive::FileOutput file(fd.get(), destination);
  archive::HashingGzipWriter sink(file, archive::kImageGzip);
  archive::TarWriter tw(sink);
  base::Error walkErr = base::errorOf(walk(ctx, tw, directory, ""));
  base::Error tarErr = walkErr ? base::Error() : base::errorOf(tw.close());
  base::Error gzErr = (walkErr || tarErr) ? base::Error() : base::errorOf(sink.finish());
  if (base::Error e = base::join({walkErr, tarErr, gzErr})) return e;
  ZV_TRY(base::Close(fd, destination));
  return sink.digest();
}

}  // namespace zv::ocipull
