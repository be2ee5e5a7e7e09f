#include "selfupdate/archive.h"

#include <memory>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "selfupdate/download.h"

namespace zv::selfupdate {
namespace {

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

base::Error archiveError(archive* a) {
  const char* msg = archive_error_string(a);
  return base::newError(msg ? msg : "unknown archive error");
}

base::Error readingArchive(const base::Error& cause) {
  return base::wrapf(cause, "reading the archive: {}", cause.message());
}

// A member that cannot be the executable; not a read failure of the archive.
base::Error refused(std::string_view name, std::string_view why) {
  return base::errorf("{} in the archive {} \u2014 nothing was replaced", name, why);
}

// The current entry's data, or a read failure. One byte past the limit is
// read so that a member that would be cut there is known to be too large.
base::Result<std::string> readEntry(archive* a, size_t limit, bool& tooLarge) {
  std::string out;
  char buf[65536];
  const size_t most = limit + 1;
  while (out.size() < most) {
    size_t want = std::min(sizeof buf, most - out.size());
    la_ssize_t n = archive_read_data(a, buf, want);
    if (n < 0) return archiveError(a);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  tooLarge = out.size() > limit;
  return out;
}

// What a member of the sought name is when it is not a regular file; "" when it is one.
std::string_view notAFile(archive_entry* entry) {
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
      return archive_entry_hardlink(entry) != nullptr ? "is a hard link, not a regular file" : "";
    case AE_IFDIR:
      return "is a directory, not a regular file";
    case AE_IFLNK:
      return "is a symbolic link, not a regular file";
    default:
      return "is not a regular file";
  }
}

// The size checks of a member read whole.
base::Error checkSize(std::string_view name, const std::string& content, bool tooLarge, size_t limit) {
  if (tooLarge) return refused(name, "is larger than " + limitText(limit));
  if (content.empty()) return refused(name, "is empty");
  return {};
}

}  // namespace

std::string binaryName(std::string_view os) { return os == "windows" ? "zv.exe" : "zv"; }

std::string_view lastElement(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos) path = path.substr(slash + 1);
  return path.empty() ? "/" : path;
}

std::string limitText(size_t bytes) {
  constexpr size_t kMiB = size_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

base::Result<std::string> extractBinary(std::string_view archive, std::string_view file, std::string_view os,
                                        size_t limit) {
  const std::string name = binaryName(os);
  if (file.ends_with(".zip")) return fromZip(archive, name, limit);
  return fromTarGz(archive, name, limit);
}

base::Result<std::string> fromTarGz(std::string_view data, std::string_view name, size_t limit) {
  // libarchive would read a plain tar too; the release format is gzip only.
  if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0x1f ||
      static_cast<unsigned char>(data[1]) != 0x8b)
    return readingArchive(base::newError(data.empty() ? "EOF" : "gzip: invalid header"));
  ArchivePtr a(archive_read_new());
  if (!a) return readingArchive(base::newError("out of memory"));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK)
    return readingArchive(archiveError(a.get()));
  while (true) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return base::errorf("no {} in the archive", name);
    if (rc < ARCHIVE_WARN) return readingArchive(archiveError(a.get()));
    // Regular files only: a directory, link or device of that name is passed over.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;
    const char* path = archive_entry_pathname(entry);
    if (path == nullptr || lastElement(path) != name) continue;
    bool tooLarge = false;
    auto content = readEntry(a.get(), limit, tooLarge);
    if (!content.ok()) return readingArchive(content.error());
    if (base::Error e = checkSize(name, *content, tooLarge, limit)) return e;
    return content;
  }
}

base::Result<std::string> fromZip(std::string_view data, std::string_view name, size_t limit) {
  ArchivePtr a(archive_read_new());
  if (!a) return readingArchive(base::newError("out of memory"));
  // The seekable reader walks the central directory, as the archive lists it.
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK)
    return readingArchive(archiveError(a.get()));
  while (true) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return base::errorf("no {} in the archive", name);
    if (rc < ARCHIVE_WARN) return readingArchive(archiveError(a.get()));
    const char* path = archive_entry_pathname(entry);
    if (path == nullptr || lastElement(path) != name) continue;
    // The first match is the member, whatever it is: a link or a directory is refused, not passed over.
    if (std::string_view what = notAFile(entry); !what.empty()) return refused(name, what);
    bool tooLarge = false;
    auto content = readEntry(a.get(), limit, tooLarge);
    if (!content.ok())
      return base::wrapf(content.error(), "reading {} from the archive: {}", name, content.error().message());
    if (base::Error e = checkSize(name, *content, tooLarge, limit)) return e;
    return content;
  }
}

}  // namespace zv::selfupdate
