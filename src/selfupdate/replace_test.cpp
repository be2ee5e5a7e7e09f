#include "selfupdate/replace.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <thread>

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

// A shared lock on a directory, as a replacement under way in another process holds it.
class HeldDir {
 public:
  explicit HeldDir(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_SH), 0);
  }
  ~HeldDir() { ::close(fd_); }
  HeldDir(const HeldDir&) = delete;
  HeldDir& operator=(const HeldDir&) = delete;

 private:
  int fd_;
};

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

// The calls of one replacement in order, with the order the system uses.
struct OrderCase {
  const char* name;
  bool moveAsideFirst;
  std::vector<std::string> want;
};

class ReplaceOrderTest : public ReplaceTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(ReplaceOrderTest, StepsInOrderWithFlushesBeforeAndAfterTheRenames) {
  FileOps real = opsWithSuffixes({"abc"});
  std::vector<std::string> log;
  FileOps ops = real;
  ops.moveAsideFirst = GetParam().moveAsideFirst;
  const std::string tmpName = (dir / ".zv-update-abc").string();
  auto name = [&](const std::string& p) {
    return p == tmpName ? std::string("TMP") : fs::path(p).filename().string();
  };
  ops.sweep = [&](const std::string& d, base::Fd& hold) {
    log.push_back(d == dir.string() ? "sweep dir" : "sweep " + d);
    real.sweep(d, hold);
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
  ops.link = [&](const std::string& a, const std::string& b) {
    log.push_back("link " + name(a) + " " + name(b));
    return real.link(a, b);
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
  EXPECT_EQ(log, GetParam().want);
  EXPECT_EQ(readFile(exe), "new");
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"zv"});
}

INSTANTIATE_TEST_SUITE_P(
    Systems, ReplaceOrderTest,
    ::testing::Values(
        // The path is replaced by one rename; the backup is a hard link made before it.
        OrderCase{"OneRename",
                  false,
                  {"sweep dir", "create TMP", "write", "chmod", "fsync file", "close", "remove zv.old",
                   "link zv zv.old", "rename TMP zv", "fsync dir", "remove zv.old"}},
        // Where a running executable cannot be replaced, it moves aside first.
        OrderCase{"MoveAsideFirst",
                  true,
                  {"sweep dir", "create TMP", "write", "chmod", "fsync file", "close", "remove zv.old",
                   "rename zv zv.old", "rename TMP zv", "fsync dir", "remove zv.old"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReplaceSystemTest, ThisSystemReplacesTheRunningExecutableInOneRename) {
  EXPECT_TRUE(canReplaceRunningExecutable());
  EXPECT_FALSE(systemFileOps().moveAsideFirst);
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
  bool moveAsideFirst = true;  // false: the one-rename order
  bool wantNotWritable = false;
};

class ReplaceFailureTest : public ReplaceTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ReplaceFailureTest, LeavesAnExecutableAndNoTemporaryFile) {
  const FailureCase& c = GetParam();
  FileOps real = opsWithSuffixes({"t1"});
  FileOps ops = real;
  ops.moveAsideFirst = c.moveAsideFirst;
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
  if (call == "link") ops.link = [&](const std::string&, const std::string&) { return c.errnum; };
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
  EXPECT_EQ(base::as<ErrNotWritable>(st.error()) != nullptr, c.wantNotWritable);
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
                                  "old binary"},
                      FailureCase{"OneRenameCreate",
                                  "create",
                                  EROFS,
                                  "staging the new binary next to {P}: open {T}: read-only file system",
                                  {"zv"},
                                  "old binary",
                                  false},
                      FailureCase{"OneRenameWrite",
                                  "write",
                                  ENOSPC,
                                  "writing the new binary: write {T}: no space left on device",
                                  {"zv"},
                                  "old binary",
                                  false},
                      FailureCase{"OneRenameBackupLink",
                                  "link",
                                  EMLINK,
                                  "moving the current binary aside: link {P} {P}.old: too many links",
                                  {"zv"},
                                  "old binary",
                                  false},
                      FailureCase{"OneRenameBackupLinkRefused",
                                  "link",
                                  EPERM,
                                  "{P} is not writable by this user, so zv cannot replace itself\n"
                                  "install the new version by hand instead:\n"
                                  "    curl -fsSL https://api.zarvo.com/install.sh | sh",
                                  {"zv"},
                                  "old binary",
                                  false,
                                  true},
                      FailureCase{"OneRenameInstall",
                                  "install",
                                  EIO,
                                  "installing the new binary: rename {T} {P}: input/output error",
                                  {"zv"},
                                  "old binary",
                                  false},
                      FailureCase{"OneRenameInstallRefused",
                                  "install",
                                  EACCES,
                                  "{P} is not writable by this user, so zv cannot replace itself\n"
                                  "install the new version by hand instead:\n"
                                  "    curl -fsSL https://api.zarvo.com/install.sh | sh",
                                  {"zv"},
                                  "old binary",
                                  false,
                                  true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReplaceTest, OldPathThatIsADirectoryStopsBeforeTheExecutableMoves) {
  fs::create_directories(dir / "zv.old" / "keep");
  base::Status st = replaceExecutable(exe, "new", 0755, kEndpoint);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "moving the current binary aside: link " + exe + " " + exe + ".old: file exists");
  EXPECT_EQ(readFile(exe), "old binary");
  EXPECT_EQ(listDir(dir), (std::vector<std::string>{"zv", "zv.old"}));
}

TEST_F(ReplaceTest, TakenTemporaryNamesAreNeverReused) {
  // A left-over file and a planted symbolic link hold the first two names.
  writeFile(dir / ".zv-update-aaa", "left over", 0644);
  writeFile(fs::path(tmp.path()) / "target", "not to be written", 0644);
  fs::create_symlink(fs::path(tmp.path()) / "target", dir / ".zv-update-bbb");
  // Another update holds the directory, so the left-over is not swept away first.
  HeldDir other(dir.string());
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

TEST_F(ReplaceTest, LeftoversOfKilledRunsAreRemovedByTheNextUpdate) {
  writeFile(dir / ".zv-update-0123456789abcdef", "half a binary", 0600);
  writeFile(dir / ".zv-update-x", "another one", 0755);
  // Not leftovers of an update: other names, a link, a directory.
  writeFile(dir / ".zv-update", "not the pattern", 0644);
  writeFile(dir / "zv-update-1", "not the pattern", 0644);
  writeFile(dir / "other", "someone's file", 0644);
  writeFile(fs::path(tmp.path()) / "target", "kept", 0644);
  fs::create_symlink(fs::path(tmp.path()) / "target", dir / ".zv-update-link");
  fs::create_directories(dir / ".zv-update-dir");
  ASSERT_TRUE(replaceExecutable(exe, "new", 0755, kEndpoint).ok());
  EXPECT_EQ(readFile(exe), "new");
  EXPECT_EQ(listDir(dir), (std::vector<std::string>{".zv-update", ".zv-update-dir", ".zv-update-link",
                                                    "other", "zv", "zv-update-1"}));
  EXPECT_EQ(readFile(fs::path(tmp.path()) / "target"), "kept");
}

TEST_F(ReplaceTest, AnotherUsersLeftoverStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  writeFile(dir / ".zv-update-theirs", "not mine", 0600);
  ASSERT_EQ(::chown((dir / ".zv-update-theirs").c_str(), kNobody, kNobody), 0);
  writeFile(dir / ".zv-update-mine", "mine", 0600);
  ASSERT_TRUE(replaceExecutable(exe, "new", 0755, kEndpoint).ok());
  EXPECT_EQ(listDir(dir), (std::vector<std::string>{".zv-update-theirs", "zv"}));
}

TEST_F(ReplaceTest, AConcurrentUpdatesTemporaryIsNotSwept) {
  writeFile(dir / ".zv-update-inflight", "being written", 0600);
  HeldDir other(dir.string());
  ASSERT_TRUE(replaceExecutable(exe, "new", 0755, kEndpoint).ok());
  EXPECT_EQ(listDir(dir), (std::vector<std::string>{".zv-update-inflight", "zv"}));
}

// The flushes only cost time here; the renames and links are the real ones.
FileOps fastOps() {
  FileOps ops = systemFileOps();
  ops.sync = [](int) { return 0; };
  ops.syncDir = [](const std::string&) { return 0; };
  return ops;
}

TEST_F(ReplaceTest, ThePathIsNeverMissingWhileItIsReplaced) {
  const std::string a = "#!/bin/sh\nexit 0\n";
  const std::string b = "#!/bin/sh\n# the other build\nexit 0\n";
  writeFile(exe, a, 0755);
  std::atomic<bool> done{false};
  std::atomic<int> missing{0}, partial{0}, looks{0};
  std::thread watcher([&] {
    while (!done.load()) {
      struct stat st {};
      if (::stat(exe.c_str(), &st) != 0)
        ++missing;
      else if (static_cast<size_t>(st.st_size) != a.size() && static_cast<size_t>(st.st_size) != b.size())
        ++partial;
      ++looks;
    }
  });
  const FileOps ops = fastOps();
  int failed = 0;
  for (int i = 0; i < 300; ++i)
    if (!replaceExecutableWith(ops, exe, i % 2 ? a : b, 0755, kEndpoint).ok()) ++failed;
  done = true;
  watcher.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(missing.load(), 0) << "of " << looks.load() << " looks";
  EXPECT_EQ(partial.load(), 0);
  EXPECT_GT(looks.load(), 0);
}

// Runs the program at path; true when it ran and exited 0.
bool runs(const std::string& path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A child replacing the executable over and over, killed by SIGKILL: at the
// n-th file-system call it makes (before or after the call), or at a random
// moment. The path must always hold one of the two builds, whole and runnable.
class KilledReplaceTest : public ReplaceTest {
 protected:
  const std::string a = "#!/bin/sh\nexit 0\n";
  const std::string b = "#!/bin/sh\n# the other build\nexit 0\n";

  void SetUp() override {
    ReplaceTest::SetUp();
    writeFile(exe, a, 0755);
  }

  // The calls of ops, each counted; the call numbered killAt (from 1) kills
  // the process, before the call or after it.
  FileOps counting(int killAt, bool after) {
    FileOps real = fastOps();
    FileOps ops = real;
    auto n = std::make_shared<int>(0);
    auto step = [n, killAt, after](auto&& call) {
      const bool mine = ++*n == killAt;
      if (mine && !after) ::kill(::getpid(), SIGKILL);
      auto r = call();
      if (mine && after) ::kill(::getpid(), SIGKILL);
      return r;
    };
    ops.createNew = [=](const std::string& p, int& fd) {
      return step([&] { return real.createNew(p, fd); });
    };
    ops.writeAll = [=](int fd, std::string_view d) { return step([&] { return real.writeAll(fd, d); }); };
    ops.chmod = [=](int fd, mode_t m) { return step([&] { return real.chmod(fd, m); }); };
    ops.sync = [=](int fd) { return step([&] { return real.sync(fd); }); };
    ops.close = [=](int fd) { return step([&] { return real.close(fd); }); };
    ops.rename = [=](const std::string& x, const std::string& y) {
      return step([&] { return real.rename(x, y); });
    };
    ops.link = [=](const std::string& x, const std::string& y) {
      return step([&] { return real.link(x, y); });
    };
    ops.remove = [=](const std::string& p) { return step([&] { return real.remove(p); }); };
    ops.syncDir = [=](const std::string& d) { return step([&] { return real.syncDir(d); }); };
    return ops;
  }

  // Forks a child that runs body; returns how it ended (a status of waitpid).
  template <class Body>
  int inChild(Body body) {
    pid_t pid = ::fork();
    if (pid == 0) {
      body();
      ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return status;
  }

  void expectARunnableBuild(const std::string& when) {
    struct stat st {};
    ASSERT_EQ(::lstat(exe.c_str(), &st), 0) << when << ": nothing at the path";
    EXPECT_TRUE(S_ISREG(st.st_mode)) << when;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << when;
    const std::string now = readFile(exe);
    EXPECT_TRUE(now == a || now == b) << when << ": " << now;
    EXPECT_TRUE(runs(exe)) << when;
  }
};

TEST_F(KilledReplaceTest, AtEveryCallOfAReplacement) {
  // One replacement makes fewer calls than this; the last rounds are not killed.
  constexpr int kCalls = 14;
  int killed = 0;
  for (int at = 1; at <= kCalls; ++at) {
    for (bool after : {false, true}) {
      const std::string& next = readFile(exe) == a ? b : a;
      int status =
          inChild([&] { (void)replaceExecutableWith(counting(at, after), exe, next, 0755, kEndpoint); });
      if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ++killed;
      expectARunnableBuild("killed " + std::string(after ? "after" : "before") + " call " +
                           std::to_string(at));
    }
  }
  EXPECT_GE(killed, 16);  // every call of a replacement was a kill point
  // The next update clears what the killed ones left.
  ASSERT_TRUE(replaceExecutable(exe, a, 0755, kEndpoint).ok());
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"zv"});
  EXPECT_TRUE(runs(exe));
}

TEST_F(KilledReplaceTest, AtRandomMoments) {
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 40; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      const FileOps ops = fastOps();
      for (int i = 0;; ++i) {
        (void)replaceExecutableWith(ops, exe, i % 2 ? a : b, 0755, kEndpoint);
        if (i == 0) (void)!::write(ready[1], "r", 1);
      }
    }
    ::close(ready[1]);
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    // A little jitter, so that the kill falls anywhere in a replacement.
    for (int spin = std::uniform_int_distribution<int>(0, 200000)(rng); spin > 0; --spin)
      std::atomic_signal_fence(std::memory_order_seq_cst);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    expectARunnableBuild("round " + std::to_string(round));
  }
  ASSERT_TRUE(replaceExecutable(exe, a, 0755, kEndpoint).ok());
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"zv"});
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
