#include <windows.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file_info.h"
#include "base/files.h"
#include "base/fs.h"
#include "base/random.h"
#include "base/stat_time.h"
#include "base/wide_win32.h"

namespace base {
namespace {

// A fresh folder under the user's temporary folder, removed afterwards.
class FilesWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    unsigned char r[8];
    ASSERT_EQ(RandomBytes(r, sizeof r), 0);
    std::wstring name = L"zv-files-";
    for (unsigned char c : r) name += static_cast<wchar_t>(L'a' + c % 26);
    dir_ = std::filesystem::temp_directory_path() / name;
    ASSERT_TRUE(std::filesystem::create_directory(dir_));
  }
  void TearDown() override {
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir_, ec))
      ::SetFileAttributesW(e.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path(std::string_view name) const { return Narrow(dir_.wstring()) + "\\" + std::string(name); }

  std::filesystem::path dir_;
};

Status writeFile(const std::string& path, std::string_view data, int mode = 0644) {
  ZV_ASSIGN_OR_RETURN(Fd fd, CreateExclusive(path, mode));
  ZV_TRY(WriteAll(fd.get(), data, path));
  return Close(fd, path);
}

TEST_F(FilesWin32, NamesBeyondAsciiReachTheFileSystemAsTheyAre) {
  const std::string p = path("caf\xc3\xa9-\xe6\x97\xa5.txt");
  ASSERT_TRUE(writeFile(p, "hello").ok());
  EXPECT_NE(::GetFileAttributesW((dir_ / L"caf\u00e9-\u65e5.txt").c_str()), INVALID_FILE_ATTRIBUTES);
  auto got = readFile(p);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "hello");
}

TEST_F(FilesWin32, CreateExclusiveNeverReusesAName) {
  const std::string p = path("taken");
  ASSERT_TRUE(writeFile(p, "first").ok());
  auto again = CreateExclusive(p, 0644);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "open " + p + ": file exists");
  EXPECT_EQ(*readFile(p), "first");
}

TEST_F(FilesWin32, AModeWithoutTheWriteBitMakesAReadOnlyFile) {
  struct Case {
    int mode;
    bool readOnly;
  } cases[] = {{0644, false}, {0600, false}, {0444, true}, {0400, true}};
  int i = 0;
  for (const Case& c : cases) {
    const std::string p = path("mode" + std::to_string(i++));
    ASSERT_TRUE(writeFile(p, "x", c.mode).ok());
    const DWORD attrs = ::GetFileAttributesW(Widen(p).c_str());
    ASSERT_NE(attrs, INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ((attrs & FILE_ATTRIBUTE_READONLY) != 0, c.readOnly) << std::oct << c.mode;
  }
}

TEST_F(FilesWin32, OpenWriteTruncatesAndRenameReplaces) {
  const std::string a = path("a"), b = path("b");
  ASSERT_TRUE(writeFile(a, "a long first text").ok());
  {
    auto fd = OpenWrite(a, 0644);
    ASSERT_TRUE(fd.ok()) << fd.error().message();
    ASSERT_TRUE(WriteAll(fd->get(), "new", a).ok());
    ASSERT_TRUE(Sync(fd->get(), a).ok());
  }
  EXPECT_EQ(*readFile(a), "new");
  ASSERT_TRUE(writeFile(b, "old b").ok());
  ASSERT_TRUE(Rename(a, b).ok());
  EXPECT_EQ(*readFile(b), "new");
  EXPECT_EQ(::GetFileAttributesW(Widen(a).c_str()), INVALID_FILE_ATTRIBUTES);
  ASSERT_TRUE(SyncDir(Narrow(dir_.wstring())).ok());
}

TEST_F(FilesWin32, FailuresReadAsElsewhere) {
  const std::string missing = path("missing");
  ASSERT_TRUE(std::filesystem::create_directory(dir_ / L"sub"));
  ASSERT_TRUE(writeFile(path("big"), "0123456789").ok());
  Context ctx = Context::Background();
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {readFile(missing).error().message(), "open " + missing + ": no such file or directory"},
      {RemoveFile(missing).error().message(), "remove " + missing + ": no such file or directory"},
      {Rename(missing, path("x")).error().message(),
       "rename " + missing + " " + path("x") + ": no such file or directory"},
      {SyncDir(missing).error().message(), "open " + missing + ": no such file or directory"},
      {ReadRegularFile(ctx, path("sub"), 100).error().message(), "read " + path("sub") + ": is a directory"},
      {ReadRegularFile(ctx, path("big"), 4).error().message(),
       "read " + path("big") + ": larger than 4 bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  auto all = ReadRegularFile(ctx, path("big"), 10);
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(*all, "0123456789");
}

TEST_F(FilesWin32, LocksExcludeOtherDescriptorsOfTheFile) {
  const std::string p = path("lock");
  auto a = OpenLockFile(p, 0644);
  auto b = OpenLockFile(p, 0644);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(LockFile(a->get(), Lock::Shared, false, p).ok());
  EXPECT_TRUE(LockFile(b->get(), Lock::Shared, false, p).ok());
  auto c = OpenLockFile(p, 0644);
  ASSERT_TRUE(c.ok());
  auto refused = LockFile(c->get(), Lock::Exclusive, false, p);
  ASSERT_FALSE(refused.ok());
  const auto* pe = as<PathError>(refused.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->errnum(), EWOULDBLOCK);
  a->reset();
  b->reset();
  EXPECT_TRUE(LockFile(c->get(), Lock::Exclusive, false, p).ok());
}

// Where POSIX opens with O_NOFOLLOW, a symbolic link is refused and never
// followed; whatever it points at stays untouched.
TEST_F(FilesWin32, NoFollowOpensRefuseSymbolicLinks) {
  ASSERT_TRUE(writeFile(path("target"), "inside").ok());
  const std::string link = path("link"), dangling = path("dangling");
  if (!::CreateSymbolicLinkW(Widen(link).c_str(), Widen(path("target")).c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
      !::CreateSymbolicLinkW(Widen(dangling).c_str(), Widen(path("nowhere")).c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    GTEST_SKIP() << "no symbolic links here: error " << ::GetLastError();
  // Wine makes a host link to the Windows path, which the host cannot resolve.
  std::string through;
  if (auto followed = OpenRead(link);
      !followed.ok() || readAll(followed->get(), through) != 0 || through != "inside")
    GTEST_SKIP() << "this system's symbolic links do not lead to their targets";
  struct Case {
    const char* name;
    Error err;
    std::string want;
  };
  const Case cases[] = {
      {"read", OpenRead(link, {.followSymlinks = false}).error(),
       "open " + link + ": too many levels of symbolic links"},
      {"exclusive create", CreateExclusive(link, 0600).error(), "open " + link + ": file exists"},
      {"exclusive create through a dangling link", CreateExclusive(dangling, 0600).error(),
       "open " + dangling + ": file exists"},
      {"lock file", OpenLockFile(link, 0600).error(), "open " + link + ": too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.err) << c.name;
    EXPECT_EQ(c.err.message(), c.want) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "nowhere"));
}

TEST_F(FilesWin32, NoFollowOpensStillOpenPlainFiles) {
  ASSERT_TRUE(writeFile(path("plain"), "data").ok());
  auto r = OpenRead(path("plain"), {.followSymlinks = false});
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::string got;
  EXPECT_EQ(readAll(r->get(), got), 0);
  EXPECT_EQ(got, "data");
  auto lock = OpenLockFile(path("lock"), 0600);
  ASSERT_TRUE(lock.ok()) << lock.error().message();
  EXPECT_TRUE(LockFile(lock->get(), Lock::Exclusive, false, path("lock")).ok());
}

TEST_F(FilesWin32, FileModTimeKeepsTheSubSecondPart) {
  ASSERT_TRUE(writeFile(path("t"), "x").ok());
  const HANDLE h =
      ::CreateFileW(Widen(path("t")).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // 1700000000.1234567 s after 1970, in 100-ns ticks after 1601.
  const uint64_t ticks = 116444736000000000ULL + 17000000001234567ULL;
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  ASSERT_TRUE(::SetFileTime(h, nullptr, nullptr, &ft));
  ::CloseHandle(h);
  timespec got{};
  ASSERT_TRUE(FileModTime(path("t"), got));
  EXPECT_EQ(got.tv_sec, 1700000000);
  EXPECT_EQ(got.tv_nsec, 123456700);
  EXPECT_FALSE(FileModTime(path("missing"), got));
}

TEST_F(FilesWin32, HardLinkTouchNowFileSizeAndReadAt) {
  ASSERT_TRUE(writeFile(path("a"), "0123456789").ok());
  ASSERT_TRUE(HardLink(path("a"), path("b")));
  auto fileIndex = [&](const std::string& p) {
    const HANDLE h = ::CreateFileW(Widen(p).c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    EXPECT_TRUE(h != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(h, &info)) << p;
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    return (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  };
  EXPECT_EQ(fileIndex(path("a")), fileIndex(path("b"))) << "one file, two names";
  auto again = HardLink(path("a"), path("b"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message().rfind("link " + path("a") + " " + path("b") + ": ", 0), 0u);
  auto fd = OpenRead(path("b"), {.followSymlinks = false});
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  auto size = FileSize(fd->get(), path("b"));
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, 10u);
  struct Case {
    uint64_t offset;
    size_t len;
    std::string want;
  } const cases[] = {{0, 4, "0123"}, {6, 10, "6789"}, {10, 4, ""}, {3, 0, ""}};
  for (const Case& c : cases) {
    std::string buf(c.len, '\0');
    auto n = ReadAt(fd->get(), buf.data(), c.len, c.offset, path("b"));
    ASSERT_TRUE(n.ok()) << c.offset;
    EXPECT_EQ(buf.substr(0, *n), c.want) << c.offset;
  }

  auto setOld = [&] {
    const HANDLE h = ::CreateFileW(Widen(path("a")).c_str(), FILE_WRITE_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const uint64_t ticks = 116444736000000000ULL + 1000ULL * 10000000;
    FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    ASSERT_TRUE(::SetFileTime(h, nullptr, &ft, &ft));
    ::CloseHandle(h);
  };
  auto mtime = [&] {
    auto info = Lstat(path("a"));
    EXPECT_TRUE(info.ok());
    return info.ok() ? info->modifiedSeconds : 0;
  };
  setOld();
  ASSERT_TRUE(TouchNow(path("a")));
  EXPECT_GT(mtime(), 1000);
  setOld();
  ASSERT_TRUE(TouchNow(fd->get(), path("b")));  // through the other name, held open
  EXPECT_GT(mtime(), 1000);
  EXPECT_FALSE(TouchNow(path("missing")));
}

}  // namespace
}  // namespace base
