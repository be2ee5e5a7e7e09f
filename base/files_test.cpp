#include "base/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

namespace fs = std::filesystem;

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zv-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string join(const std::string& name) const { return dir_ + "/" + name; }
  std::string write(const std::string& name, const std::string& data, mode_t mode = 0644) {
    std::string p = join(name);
    std::ofstream(p, std::ios::binary) << data;
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }
  std::optional<std::string> read(const std::string& path) const {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  std::string dir_;
};

TEST_F(FilesTest, CreateExclusiveMakesOnlyNewFiles) {
  write("existing", "old");
  write("target", "target");
  fs::create_symlink(join("target"), join("link"));
  fs::create_symlink(join("nowhere"), join("dangling"));
  struct Case {
    std::string name, want;  // want empty: created
  } cases[] = {
      {"new", ""},
      {"existing", "open " + join("existing") + ": file exists"},
      {"link", "open " + join("link") + ": file exists"},
      {"dangling", "open " + join("dangling") + ": file exists"},
      {"missing/new", "open " + join("missing/new") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto fd = CreateExclusive(join(c.name), 0600);
    if (c.want.empty()) {
      ASSERT_TRUE(fd.ok()) << c.name << ": " << fd.error().message();
      EXPECT_TRUE(WriteAll(fd->get(), "fresh", join(c.name)).ok());
      EXPECT_TRUE(Close(*fd, join(c.name)).ok());
      EXPECT_EQ(read(join(c.name)), "fresh");
    } else {
      ASSERT_FALSE(fd.ok()) << c.name;
      EXPECT_EQ(fd.error().message(), c.want);
      EXPECT_NE(as<PathError>(fd.error()), nullptr);
    }
  }
  EXPECT_EQ(read(join("existing")), "old");
  EXPECT_EQ(read(join("target")), "target");
  EXPECT_FALSE(fs::exists(join("nowhere")));
}

TEST_F(FilesTest, ModesAreHonouredUnderAUmaskOfZero) {
  ScopedUmask zero(0);
  for (mode_t mode : {0600, 0640, 0644, 0666, 0755}) {
    SCOPED_TRACE(mode);
    std::string tag = std::to_string(mode);
    auto fd = CreateExclusive(join("excl" + tag), static_cast<int>(mode));
    ASSERT_TRUE(fd.ok());
    EXPECT_EQ(modeOf(join("excl" + tag)), mode);

    auto tmp = CreateTemp(dir_, "tmp" + tag + "-", ".x", static_cast<int>(mode));
    ASSERT_TRUE(tmp.ok());
    EXPECT_EQ(modeOf(tmp->path), mode);

    auto w = OpenWrite(join("write" + tag), static_cast<int>(mode));
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(modeOf(join("write" + tag)), mode);

    // A replaced file takes the given mode, not the old file's.
    std::string replaced = write("replaced" + tag, "old", 0604);
    ASSERT_TRUE(ReplaceAtomically(replaced, static_cast<int>(mode), "new").ok());
    EXPECT_EQ(modeOf(replaced), mode);
  }
}

TEST_F(FilesTest, TheUmaskStillApplies) {
  ScopedUmask usual(022);
  ASSERT_TRUE(CreateExclusive(join("a"), 0666).ok());
  EXPECT_EQ(modeOf(join("a")), 0644u);
  ASSERT_TRUE(ReplaceAtomically(join("b"), 0666, "b").ok());
  EXPECT_EQ(modeOf(join("b")), 0644u);
}

TEST_F(FilesTest, OpenWriteTruncatesAndKeepsTheMode) {
  std::string p = write("f", "a longer old content", 0640);
  auto fd = OpenWrite(p, 0666);
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  ASSERT_TRUE(WriteAll(fd->get(), "new", p).ok());
  ASSERT_TRUE(Close(*fd, p).ok());
  EXPECT_EQ(read(p), "new");
  EXPECT_EQ(modeOf(p), 0640u);
  auto missing = OpenWrite(join("missing/f"), 0666);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + join("missing/f") + ": no such file or directory");
}

TEST_F(FilesTest, OpenRead) {
  write("file", "data");
  fs::create_symlink(join("file"), join("link"));
  ASSERT_EQ(::mkfifo(join("fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    OpenReadOptions options;
    std::string want;  // empty: opens
  } cases[] = {
      {"file", {}, ""},
      {"file", {.followSymlinks = false}, ""},
      {"link", {}, ""},
      {"link", {.followSymlinks = false}, "open " + join("link") + ": too many levels of symbolic links"},
      {"missing", {}, "open " + join("missing") + ": no such file or directory"},
      // Without a writer only a non-blocking open returns.
      {"fifo", {.nonBlocking = true}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = OpenRead(join(c.name), c.options);
    if (!c.want.empty()) {
      ASSERT_FALSE(fd.ok());
      EXPECT_EQ(fd.error().message(), c.want);
      continue;
    }
    ASSERT_TRUE(fd.ok()) << fd.error().message();
    std::string got;
    EXPECT_EQ(readAll(fd->get(), got), 0);
    EXPECT_EQ(got, c.name == "fifo" ? "" : "data");
  }
}

TEST_F(FilesTest, CreateTempNamesAFreshFile) {
  auto a = CreateTemp(dir_, "zv-forward-", ".tar.gz", 0600);
  auto b = CreateTemp(dir_, "zv-forward-", ".tar.gz", 0600);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->path, b->path);
  for (const auto& t : {&*a, &*b}) {
    std::string name = fs::path(t->path).filename().string();
    ASSERT_EQ(fs::path(t->path).parent_path().string(), dir_);
    ASSERT_TRUE(name.starts_with("zv-forward-") && name.ends_with(".tar.gz")) << name;
    std::string part = name.substr(11, name.size() - 11 - 7);
    EXPECT_EQ(part.size(), 16u) << name;
    EXPECT_EQ(part.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    EXPECT_GE(t->fd.get(), 0);
  }
}

TEST_F(FilesTest, CreateTempDrawsAgainOnAClash) {
  write("p-a.s", "taken");
  fs::create_symlink(join("target"), join("p-b.s"));
  struct Case {
    std::string label;
    std::vector<std::string> parts;  // the last repeats
    std::string dir, want;           // want: the file made, or the error
    bool created;
    size_t draws;  // 0: more than one, bounded
  } cases[] = {
      {"free at once", {"z"}, dir_, join("p-z.s"), true, 1},
      {"a file, then free", {"a", "c"}, dir_, join("p-c.s"), true, 2},
      {"a link is a clash, not followed", {"b", "a", "d"}, dir_, join("p-d.s"), true, 3},
      {"always taken", {"a"}, dir_, "open " + join("p-a.s") + ": file exists", false, 0},
      {"no random source", {""}, dir_, "open " + join("p-*.s") + ": no random source for the name", false, 1},
      {"no directory: no retry",
       {"a"},
       join("missing"),
       "open " + join("missing/p-a.s") + ": no such file or directory",
       false,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    size_t draws = 0;
    auto next = [&] { return c.parts[std::min(draws++, c.parts.size() - 1)]; };
    auto got = CreateTempWith(next, c.dir, "p-", ".s", 0600);
    if (c.created) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->path, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want);
    }
    if (c.draws) {
      EXPECT_EQ(draws, c.draws);
    } else {
      EXPECT_GT(draws, 1u);
      EXPECT_LE(draws, 1000u);
    }
  }
  EXPECT_EQ(read(join("p-a.s")), "taken");
  EXPECT_FALSE(fs::exists(join("target")));
}

TEST_F(FilesTest, ReplaceAtomicallyWritesANewFileOrReplacesTheOld) {
  ASSERT_TRUE(ReplaceAtomically(join("state.json"), 0600, "first\n").ok());
  EXPECT_EQ(read(join("state.json")), "first\n");
  ASSERT_TRUE(ReplaceAtomically(join("state.json"), 0600, "second\n").ok());
  EXPECT_EQ(read(join("state.json")), "second\n");
  ASSERT_TRUE(ReplaceAtomically(join("empty"), 0600, "").ok());
  EXPECT_EQ(read(join("empty")), "");
  EXPECT_EQ(entries(), (std::vector<std::string>{"empty", "state.json"}));
}

TEST_F(FilesTest, ReplaceAtomicallyReplacesALinkNotItsTarget) {
  write("target", "target");
  fs::create_symlink(join("target"), join("link"));
  ASSERT_TRUE(ReplaceAtomically(join("link"), 0600, "new").ok());
  EXPECT_EQ(read(join("target")), "target");
  EXPECT_FALSE(fs::is_symlink(join("link")));
  EXPECT_EQ(read(join("link")), "new");
}

TEST_F(FilesTest, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  std::string p = write("f", "old");
  // Files may not grow past 4 bytes: the write of the temporary fails (EFBIG).
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &before), 0);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Status st = ReplaceAtomically(p, 0644, "a new content longer than four bytes");
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &before, nullptr), 0);

  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().message().starts_with("write " + p + ".tmp-")) << st.error().message();
  EXPECT_TRUE(st.error().message().ends_with(": file too large")) << st.error().message();
  EXPECT_EQ(read(p), "old");
  EXPECT_EQ(entries(), (std::vector<std::string>{"f"}));
}

TEST_F(FilesTest, AFailedRenameRemovesOrKeepsTheTemporary) {
  struct Case {
    OnFailedRename on;
    bool kept;
  } cases[] = {{OnFailedRename::kRemove, false}, {OnFailedRename::kKeep, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept);
    // A non-empty directory cannot be renamed over.
    fs::create_directories(join("store/keep"));
    Status st = ReplaceAtomically(join("store"), 0600, "new", c.on);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().message().starts_with("rename " + join("store.tmp-"))) << st.error().message();
    const auto* pe = as<PathError>(st.error());
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->op(), "rename");
    EXPECT_TRUE(fs::is_directory(join("store/keep")));
    std::vector<std::string> names = entries();
    ASSERT_EQ(names.size(), c.kept ? 2u : 1u);
    if (c.kept) {
      EXPECT_TRUE(names[1].starts_with("store.tmp-")) << names[1];
      EXPECT_EQ(read(join(names[1])), "new");
      fs::remove(join(names[1]));
    }
  }
}

TEST_F(FilesTest, ReplaceAtomicallyInAMissingDirectory) {
  Status st = ReplaceAtomically(join("missing/f"), 0600, "x");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().message().starts_with("open " + join("missing/f.tmp-"))) << st.error().message();
  EXPECT_TRUE(st.error().message().ends_with(": no such file or directory")) << st.error().message();
}

TEST_F(FilesTest, SyncDirAndRemoveFile) {
  EXPECT_TRUE(SyncDir(dir_).ok());
  Status st = SyncDir(join("missing"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "open " + join("missing") + ": no such file or directory");
  std::string p = write("f", "x");
  EXPECT_TRUE(RemoveFile(p).ok());
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(RemoveFile(p).error().message(), "remove " + p + ": no such file or directory");
}

TEST_F(FilesTest, HardLinkTouchNowFileSizeAndReadAt) {
  ASSERT_TRUE(ReplaceAtomically(join("a"), 0600, "0123456789"));
  ASSERT_TRUE(HardLink(join("a"), join("b")));
  EXPECT_EQ(fs::hard_link_count(join("a")), 2u);
  auto again = HardLink(join("a"), join("b"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "link " + join("a") + " " + join("b") + ": file exists");
  auto fd = OpenRead(join("b"), {.followSymlinks = false});
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  auto size = FileSize(fd->get(), join("b"));
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, 10u);
  struct Case {
    uint64_t offset;
    size_t len;
    std::string want;
  } const cases[] = {{0, 4, "0123"}, {6, 10, "6789"}, {10, 4, ""}, {3, 0, ""}};
  for (const Case& c : cases) {
    std::string buf(c.len, '\0');
    auto n = ReadAt(fd->get(), buf.data(), c.len, c.offset, join("b"));
    ASSERT_TRUE(n.ok()) << c.offset;
    EXPECT_EQ(buf.substr(0, *n), c.want) << c.offset;
  }
  char some[4];
  auto n = ReadSome(fd->get(), some, sizeof some, join("b"));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(some, *n), "0123") << "ReadAt leaves the position alone";
  EXPECT_FALSE(ReadAt(-1, some, 1, 0, "x"));

  const struct timespec old[2] = {{1000, 0}, {1000, 0}};
  auto mtime = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(join("a").c_str(), &st), 0);
    return st.st_mtime;
  };
  ASSERT_EQ(::utimensat(AT_FDCWD, join("a").c_str(), old, 0), 0);
  ASSERT_TRUE(TouchNow(join("a")));
  EXPECT_GT(mtime(), 1000);
  ASSERT_EQ(::utimensat(AT_FDCWD, join("a").c_str(), old, 0), 0);
  ASSERT_TRUE(TouchNow(fd->get(), join("b")));
  EXPECT_GT(mtime(), 1000);
  // A link itself is touched, not its target.
  ASSERT_EQ(::utimensat(AT_FDCWD, join("a").c_str(), old, 0), 0);
  ASSERT_EQ(::symlink("a", join("l").c_str()), 0);
  ASSERT_TRUE(TouchNow(join("l")));
  EXPECT_EQ(mtime(), 1000);
  EXPECT_EQ(TouchNow(join("missing")).error().message(),
            "utimes " + join("missing") + ": no such file or directory");
}

}  // namespace
}  // namespace base
