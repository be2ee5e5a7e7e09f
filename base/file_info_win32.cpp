// The Windows calls behind base/file_info.h. An entry is opened for its
// attributes alone (FILE_FLAG_OPEN_REPARSE_POINT: a link is looked at, not
// followed), and its permission bits are made up from the read-only attribute.
// Only IO_REPARSE_TAG_SYMLINK counts as a symbolic link: other reparse points
// (junctions, cloud placeholders) are the directories or files they show as.
#include "base/file_info.h"

#include <windows.h>
#include <winioctl.h>

#include <cerrno>
#include <cstddef>
#include <memory>

#include "base/random.h"
#include "base/wide_win32.h"

namespace base {
namespace {

Error lastError(std::string_view op, std::string_view path) {
  return pathError(op, path, ErrnoFromWindows(::GetLastError()));
}

struct HandleCloser {
  void operator()(HANDLE h) const { ::CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

Handle openForAttributes(const std::string& path, bool followLinks) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;  // a directory opens only with it
  if (!followLinks) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h = ::CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           flags, nullptr);
  return Handle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

// 100-nanosecond ticks since 1601 to whole seconds of Unix time, rounded down.
int64_t unixSeconds(LARGE_INTEGER t) {
  constexpr long long kTicksTo1970 = 116444736000000000LL, kTicksPerSecond = 10000000;
  const long long ticks = t.QuadPart - kTicksTo1970;
  return ticks >= 0 ? ticks / kTicksPerSecond : -((-ticks + kTicksPerSecond - 1) / kTicksPerSecond);
}

Result<FileInfo> infoOf(const std::string& path, bool followLinks, std::string_view op) {
  Handle h = openForAttributes(path, followLinks);
  if (!h) return lastError(op, path);
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (!::GetFileInformationByHandleEx(h.get(), FileBasicInfo, &basic, sizeof basic) ||
      !::GetFileInformationByHandleEx(h.get(), FileStandardInfo, &standard, sizeof standard))
    return lastError(op, path);
  const DWORD attrs = basic.FileAttributes;
  bool link = false;
  if (!followLinks && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag))
      return lastError(op, path);
    link = tag.ReparseTag == IO_REPARSE_TAG_SYMLINK;
  }
  const bool directory = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  FileInfo info;
  info.type = link ? FileType::kSymlink : directory ? FileType::kDirectory : FileType::kRegular;
  info.mode = PermissionsFromAttributes(directory && !link, (attrs & FILE_ATTRIBUTE_READONLY) != 0);
  if (info.type == FileType::kRegular) info.size = static_cast<uint64_t>(standard.EndOfFile.QuadPart);
  info.modifiedSeconds = unixSeconds(basic.LastWriteTime);
  return info;
}

// The symbolic-link member of REPARSE_DATA_BUFFER, which only the driver kit declares.
struct SymlinkReparse {
  DWORD ReparseTag;
  WORD ReparseDataLength;
  WORD Reserved;
  WORD SubstituteNameOffset;
  WORD SubstituteNameLength;
  WORD PrintNameOffset;
  WORD PrintNameLength;
  ULONG Flags;
  WCHAR PathBuffer[1];
};

}  // namespace

Result<FileInfo> Lstat(const std::string& path) { return infoOf(path, false, "lstat"); }

Result<FileInfo> Stat(const std::string& path) { return infoOf(path, true, "stat"); }

Result<std::string> ReadLink(const std::string& path) {
  HANDLE raw = ::CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return lastError("readlink", path);
  Handle h(raw);
  std::unique_ptr<std::byte[]> buf(new std::byte[MAXIMUM_REPARSE_DATA_BUFFER_SIZE]);
  DWORD got = 0;
  if (!::DeviceIoControl(h.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.get(),
                         MAXIMUM_REPARSE_DATA_BUFFER_SIZE, &got, nullptr))
    return lastError("readlink", path);
  const auto* r = reinterpret_cast<const SymlinkReparse*>(buf.get());
  if (got < offsetof(SymlinkReparse, PathBuffer) || r->ReparseTag != IO_REPARSE_TAG_SYMLINK)
    return pathError("readlink", path, EINVAL);
  const WCHAR* names = r->PathBuffer;
  // The print name is the target as the link's maker wrote it; the
  // substitute name is the same in the kernel's "\??\" form.
  std::wstring_view target(names + r->PrintNameOffset / sizeof(WCHAR), r->PrintNameLength / sizeof(WCHAR));
  if (target.empty()) {
    target = std::wstring_view(names + r->SubstituteNameOffset / sizeof(WCHAR),
                               r->SubstituteNameLength / sizeof(WCHAR));
    if (target.starts_with(L"\\??\\")) target.remove_prefix(4);
  }
  return Narrow(target);
}

Result<std::vector<DirEntry>> ReadDir(const std::string& dir, std::string_view readOp) {
  std::string pattern = dir;
  if (pattern.empty() || (pattern.back() != '/' && pattern.back() != '\\')) pattern += '\\';
  pattern += '*';
  WIN32_FIND_DATAW found;
  HANDLE h = ::FindFirstFileExW(Widen(pattern).c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    // An empty listing of a directory that exists: only a drive root has no "." entry.
    if (e == ERROR_FILE_NOT_FOUND) return std::vector<DirEntry>{};
    return pathError("open", dir, e == ERROR_DIRECTORY ? ENOTDIR : ErrnoFromWindows(e));
  }
  struct FindCloser {
    HANDLE h;
    ~FindCloser() { ::FindClose(h); }
  } closer{h};
  std::vector<DirEntry> out;
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    DirEntry e{Narrow(name), std::nullopt};
    const DWORD attrs = found.dwFileAttributes;
    if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT))
      e.type = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? FileType::kDirectory : FileType::kRegular;
    else if (found.dwReserved0 == IO_REPARSE_TAG_SYMLINK)
      e.type = FileType::kSymlink;
    out.push_back(std::move(e));
  } while (::FindNextFileW(h, &found));
  if (const DWORD e = ::GetLastError(); e != ERROR_NO_MORE_FILES)
    return pathError(readOp, dir, ErrnoFromWindows(e));
  return out;
}

Status MakeDir(const std::string& path, int) {
  if (!::CreateDirectoryW(Widen(path).c_str(), nullptr)) return lastError("mkdir", path);
  return {};
}

Result<std::string> MakeTempDir(const std::string& dir, std::string_view prefix) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const std::string shown = dir + "\\" + std::string(prefix) + "XXXXXX";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char r[6];
    if (int e = RandomBytes(r, sizeof r)) return pathError("mkdtemp", shown, e);
    std::string path = dir + "\\" + std::string(prefix);
    for (unsigned char c : r) path += kLetters[c % (sizeof kLetters - 1)];
    // The user's temporary directory is the user's own: no other account sees into it.
    if (::CreateDirectoryW(Widen(path).c_str(), nullptr)) return path;
    if (const DWORD e = ::GetLastError(); e != ERROR_ALREADY_EXISTS)
      return pathError("mkdtemp", shown, ErrnoFromWindows(e));
  }
  return pathError("mkdtemp", shown, EEXIST);
}

void RemoveTree(const std::string& path) {
  const std::wstring wide = Widen(path);
  const DWORD attrs = ::GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return;
  // A read-only file or directory refuses removal until it is writable,
  // which POSIX's remove never asks of the entry itself.
  if (attrs & FILE_ATTRIBUTE_READONLY)
    (void)::SetFileAttributesW(wide.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  // A link to a directory is itself a directory entry: removed, not entered.
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    (void)::DeleteFileW(wide.c_str());
    return;
  }
  if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    if (auto entries = ReadDir(path); entries.ok())
      for (const DirEntry& e : *entries) RemoveTree(path + "\\" + e.name);
  }
  (void)::RemoveDirectoryW(wide.c_str());
}

std::optional<std::string> RealPath(const std::string& path) {
  HANDLE raw = ::CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return std::nullopt;
  Handle h(raw);
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n);
  }
  // "\\?\C:\dir" is the long-path form of "C:\dir"; "\\?\UNC\host\share" of "\\host\share".
  std::wstring_view v = buf;
  if (v.starts_with(L"\\\\?\\UNC\\")) return "\\\\" + Narrow(v.substr(8));
  if (v.starts_with(L"\\\\?\\")) return Narrow(v.substr(4));
  return Narrow(v);
}

}  // namespace base
