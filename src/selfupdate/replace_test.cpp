#include "selfupdate/replace.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "selfupdate/test_support.h"
#include "tests/support/process.h"

namespace zv::selfupdate {
namespace {

namespace fs = std::filesystem;
using testing::listDir;
using testing::readFile;
using testing::writeFile;

constexpr const char* kEndpoint = "https://api.zarvo.com";
constexpr uid_t kNobody = 65534;

class ReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(tmp.path()) / "bin";
    fs::create_directories(dir);
    exe = (dir / "zv").string();
    writeFile(exe, "old binary", 0755);
  }
  mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // The real calls with a fixed sequence of temporary-file suffixes.
  FileOps opsWithSuffixes(std::vector<std::string> suffixes) {
    FileOps ops = systemFileOps();
    auto next = std::make_shared<size_t>(0);
    ops.suffix = [suffixes, next] {
      return (*next)++ < suffixes.size() ? suffixes[*next - 1] : std::string("x");
    };
    return ops;
  }

  zvtest::TempDir tmp;
  fs::path dir;
  std::string exe;
};

TEST_F(ReplaceTest, InstallsTheNewBytesWithTheOldMode) {
  ASSERT_TRUE(replaceExecutable(exe, "new binary", S_IFREG | 0751, kEndpoint).ok());
  EXPECT_EQ(readFile(exe), "new binary");
  EXPECT_EQ(modeOf(exe), 0751u);
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"zv"});
}

TEST_F(ReplaceTest, OnlyThePermissionBitsOfTheModeAreUsed) {
  ASSERT_TRUE(replaceExecutable(exe, "new", S_IFREG | S_ISUID | S_ISGID | 0755, kEndpoint).ok());
  EXPECT_EQ(modeOf(exe), 0755u);
}

TEST_F(ReplaceTest, LeftoverOldFileIsRemovedFirst) {
  writeFile(exe + ".old", "an earlier binary", 0755);
  ASSERT_TRUE(replaceExecutable(exe, "new", 0755, kEndpoint).ok());
  EXPECT_EQ(readFile(exe), "new");
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"zv"});
}

TEST_F(ReplaceTest, StepsInOrderWithFlushesBeforeAndAfterTheRenames) {
  FileOps real = opsWithSuffixes({"abc"});
  std::vector<std::string> log;
  FileOps ops = real;
  const std::string tmpName = (dir / ".zv-update-abc").string();
  auto name = [&](const std::string& p) {
    return p == tmpName ? std::string("TMP") : fs::path(p).filename().string();
  };
  ops.createNew = [&](const std::string& p, int& fd) {
    log.push_back("create " + name(p));
    return real.createNew(p, fd);
  };
  ops.writeAll = [&](int fd, std::string_view d) {
    log.push_back("write");
    return real.writeAll(fd, d);
  };
  ops.chmod = [&](int fd, mode_t m) {
    log.push_back("chmod");
    return real.chmod(fd, m);
  };
  ops.sync = [&](int fd) {
    log.push_back("fsync file");
    return real.sync(fd);
  };
  ops.close = [&](int fd) {
    log.push_back("close");
    return real.close(fd);
  };
  ops.rename = [&](const std::string& a, const std::string& b) {
    log.push_back("rename " + name(a) + " " + name(b));
    return real.rename(a, b);
  };
  ops.remove = [&](const std::string& p) {
    log.push_back("remove " + name(p));
    return real.remove(p);
  };
  ops.syncDir = [&](const std::string& d) {
    log.push_back(d == dir.string() ? "fsync dir" : "fsync " + d);
    return real.syncDir(d);
  };
  ASSERT_TRUE(replaceExecutableWith(ops, exe, "new", 0755, kEndpoint).ok());
  EXPECT_EQ(log,
            (std::vector<std::string>{"create TMP", "write", "chmod", "fsync file", "close", "remove zv.old",
                                      "rename zv zv.old", "rename TMP zv", "fsync dir", "remove zv.old"}));
  EXPECT_EQ(readFile(exe), "new");
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"zv"});
}

TEST_F(ReplaceTest, UnflushedDirectoryKeepsTheOldFile) {
  FileOps ops = systemFileOps();
  ops.syncDir = [](const std::string&) { return EIO; };
  ASSERT_TRUE(replaceExecutableWith(ops, exe, "new", 0755, kEndpoint).ok());
  EXPECT_EQ(readFile(exe), "new");
  EXPECT_EQ(readFile(exe + ".old"), "old binary");
}

// One failing call, the message it gives, and what is left on disk.
struct FailureCase {
  const char* name;
  const char* call;  // which call fails
  int errnum;
  const char* want;  // {T}: the temporary file, {P}: the executable
  std::vector<std::string> left;
  const char* wantAtPath;
};

class ReplaceFailureTest : public ReplaceTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ReplaceFailureTest, LeavesAnExecutableAndNoTemporaryFile) {
  const FailureCase& c = GetParam();
  FileOps real = opsWithSuffixes({"t1"});
  FileOps ops = real;
  const std::string tmpName = (dir / ".zv-update-t1").string();
  const std::string call = c.call;
  if (call == "create") ops.createNew = [&](const std::string&, int&) { return c.errnum; };
  if (call == "write") ops.writeAll = [&](int, std::string_view) { return c.errnum; };
  if (call == "chmod") ops.chmod = [&](int, mode_t) { return c.errnum; };
  if (call == "fsync") ops.sync = [&](int) { return c.errnum; };
  if (call == "close")
    ops.close = [&](int fd) {
      real.close(fd);
      return c.errnum;
    };
  if (call == "aside")
    ops.rename = [&](const std::string& a, const std::string& b) {
      return a == exe ? c.errnum : real.rename(a, b);
    };
  if (call == "install")
    ops.rename = [&](const std::string& a, const std::string& b) {
      return a == tmpName ? c.errnum : real.rename(a, b);
    };
  if (call == "install+restore")
    ops.rename = [&](const std::string& a, const std::string& b) {
      return a == exe ? real.rename(a, b) : c.errnum;
    };
  base::Status st = replaceExecutableWith(ops, exe, "new", 0755, kEndpoint);
  ASSERT_FALSE(st.ok());
  std::string want = c.want;
  auto fill = [&](const std::string& mark, const std::string& with) {
    for (size_t p = 0; (p = want.find(mark, p)) != std::string::npos; p += with.size())
      want.replace(p, mark.size(), with);
  };
  fill("{T}", tmpName);
  fill("{P}", exe);
  EXPECT_EQ(st.error().message(), want);
  EXPECT_EQ(listDir(dir), c.left);
  const std::string atPath = fs::exists(exe) ? readFile(exe) : readFile(exe + ".old");
  EXPECT_EQ(atPath, c.wantAtPath);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReplaceFailureTest,
    ::testing::Values(FailureCase{"CreateOther",
                                  "create",
                                  EROFS,
                                  "staging the new binary next to {P}: open {T}: read-only file system",
                                  {"zv"},
                                  "old binary"},
                      FailureCase{"Write",
                                  "write",
                                  ENOSPC,
                                  "writing the new binary: write {T}: no space left on device",
                                  {"zv"},
                                  "old binary"},
                      FailureCase{"Chmod",
                                  "chmod",
                                  EPERM,
                                  "making the new binary executable: chmod {T}: operation not permitted",
                                  {"zv"},
                                  "old binary"},
                      FailureCase{"Fsync",
                                  "fsync",
                                  EIO,
                                  "writing the new binary: sync {T}: input/output error",
                                  {"zv"},
                                  "old binary"},
                      FailureCase{"Close",
                                  "close",
                                  EIO,
                                  "writing the new binary: close {T}: input/output error",
                                  {"zv"},
                                  "old binary"},
                      FailureCase{
                          "MoveAside",
                          "aside",
                          EBUSY,
                          "moving the current binary aside: rename {P} {P}.old: device or resource busy",
                          {"zv"},
                          "old binary"},
                      FailureCase{"InstallRestored",
                                  "install",
                                  EIO,
                                  "installing the new binary: rename {T} {P}: input/output error",
                                  {"zv"},
                                  "old binary"},
                      FailureCase{"InstallNotRestored",
                                  "install+restore",
                                  EIO,
                                  "installing the new binary failed (rename {T} {P}: input/output error) and "
                                  "the old one could not be "
                                  "restored from {P}.old: rename {P}.old {P}: input/output error",
                                  {"zv.old"},
                                  "old binary"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReplaceTest, OldPathThatIsADirectoryStopsBeforeTheExecutableMoves) {
  fs::create_directories(dir / "zv.old" / "keep");
  base::Status st = replaceExecutable(exe, "new", 0755, kEndpoint);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "moving the current binary aside: rename " + exe + " " + exe + ".old: is a directory");
  EXPECT_EQ(readFile(exe), "old binary");
  EXPECT_EQ(listDir(dir), (std::vector<std::string>{"zv", "zv.old"}));
}

TEST_F(ReplaceTest, TakenTemporaryNamesAreNeverReused) {
  // A left-over file and a planted symbolic link hold the first two names.
  writeFile(dir / ".zv-update-aaa", "left over", 0644);
  writeFile(fs::path(tmp.path()) / "target", "not to be written", 0644);
  fs::create_symlink(fs::path(tmp.path()) / "target", dir / ".zv-update-bbb");
  ASSERT_TRUE(
      replaceExecutableWith(opsWithSuffixes({"aaa", "bbb", "ccc"}), exe, "new", 0755, kEndpoint).ok());
  EXPECT_EQ(readFile(exe), "new");
  EXPECT_EQ(readFile(dir / ".zv-update-aaa"), "left over");
  EXPECT_EQ(readFile(fs::path(tmp.path()) / "target"), "not to be written");
  EXPECT_TRUE(fs::is_symlink(dir / ".zv-update-bbb"));
  EXPECT_EQ(listDir(dir), (std::vector<std::string>{".zv-update-aaa", ".zv-update-bbb", "zv"}));
}

TEST_F(ReplaceTest, RandomSuffixesDiffer) {
  FileOps ops = systemFileOps();
  std::string a = ops.suffix(), b = ops.suffix();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);
}

TEST(ErrNotWritableTest, MessageAndCause) {
  base::Error cause = base::pathError("open", "/usr/local/bin/.zv-update-1", EACCES);
  base::Error err = base::makeError<ErrNotWritable>("/usr/local/bin/zv", "https://api.zarvo.com", cause);
  EXPECT_EQ(err.message(),
            "/usr/local/bin/zv is not writable by this user, so zv cannot replace itself\n"
            "install the new version by hand instead:\n"
            "    curl -fsSL https://api.zarvo.com/install.sh | sh");
  EXPECT_TRUE(base::is(err, cause));
  auto* nw = base::as<ErrNotWritable>(base::wrap("update", err));
  ASSERT_NE(nw, nullptr);
  EXPECT_EQ(nw->Path, "/usr/local/bin/zv");
  EXPECT_EQ(nw->Endpoint, "https://api.zarvo.com");
}

TEST(ErrNotWritableTest, EndpointPasswordIsNotShown) {
  base::Error err =
      base::makeError<ErrNotWritable>("/opt/zv", "https://me:s3cret@zv.example.com", base::newError("x"));
  EXPECT_EQ(err.message(),
            "/opt/zv is not writable by this user, so zv cannot replace itself\n"
            "install the new version by hand instead:\n"
            "    curl -fsSL https://me:xxxxx@zv.example.com/install.sh | sh");
}

// Runs replaceExecutable as an unprivileged user in a child process and
// returns "<ErrNotWritable found>|<message>" (or "ok|").
std::string replaceAsNobody(const std::string& path) {
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    std::string out;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      out = "setuid failed";
    } else {
      base::Status st = replaceExecutable(path, "new", 0755, kEndpoint);
      out = st.ok() ? "ok|"
                    : std::string(base::as<ErrNotWritable>(st.error()) ? "1|" : "0|") + st.error().message();
    }
    ssize_t n = ::write(p[1], out.data(), out.size());
    ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(p[1]);
  std::string got;
  (void)base::readAll(p[0], got);
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return got;
}

TEST_F(ReplaceTest, UnwritableDirectoryIsErrNotWritable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  EXPECT_EQ(replaceAsNobody(exe), "1|" + exe +
                                      " is not writable by this user, so zv cannot replace itself\n"
                                      "install the new version by hand instead:\n"
                                      "    curl -fsSL https://api.zarvo.com/install.sh | sh");
  EXPECT_EQ(readFile(exe), "old binary");
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"zv"});
}

TEST_F(ReplaceTest, ExecutableOfAnotherUserInAStickyDirectoryIsErrNotWritable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  // Anyone may create files here, but only the owner may rename the executable.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
  std::string got = replaceAsNobody(exe);
  EXPECT_EQ(got, "1|" + exe +
                     " is not writable by this user, so zv cannot replace itself\n"
                     "install the new version by hand instead:\n"
                     "    curl -fsSL https://api.zarvo.com/install.sh | sh");
  EXPECT_EQ(readFile(exe), "old binary");
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"zv"});  // the temporary file is gone too
}

TEST(CurrentExecutableTest, ResolvedPathAndMode) {
  auto e = currentExecutable();
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->Path, fs::canonical("/proc/self/exe").string());
  EXPECT_TRUE(S_ISREG(e->Mode));
  EXPECT_NE(e->Mode & 0100, 0u);
}

}  // namespace
}  // namespace zv::selfupdate
