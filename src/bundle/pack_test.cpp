#include "bundle/pack.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <zlib.h>

#include "base/context.h"
#include "base/fs.h"
#include "tests/support/gunzip.h"
#include "tests/support/process.h"
#include "tests/support/sha256.h"

namespace zv::bundle {
namespace {

namespace fs = std::filesystem;
using base::PathError;

using zvtest::TempDir;

const base::Context kBackground = base::Context::Background();

// Takes the stream and keeps none of it.
class DiscardTarSink final : public archive::TarSink {
 public:
  std::span<char> space() override { return buf_; }
  base::Status commit(size_t) override { return {}; }

 private:
  std::array<char, 4096> buf_{};
};

void writeFile(const std::string& path, std::string_view content, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void makeDir(const std::string& path, mode_t mode = 0755) {
  fs::create_directories(path);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// The data of gz, which must be complete gzip data of exactly one member.
std::string gunzip(std::string_view gz) {
  std::optional<std::string> out = zvtest::GunzipOneMember(gz);
  EXPECT_TRUE(out.has_value()) << "not complete gzip data of one member";
  return out.value_or("");
}

struct RunResult {
  int status = -1;
  std::string out;
};

RunResult run(const std::string& cmd) {
  RunResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

bool haveCommand(const std::string& name) {
  return run("command -v " + name + " >/dev/null 2>&1").status == 0;
}

std::string saveArchive(const TempDir& tmp, std::string_view archive, const char* name = "out.tar.gz") {
  std::string path = tmp.join(name);
  std::ofstream out(path, std::ios::binary);
  out.write(archive.data(), static_cast<std::streamsize>(archive.size()));
  return path;
}

PackedContext mustPack(const std::string& dir, PackOptions o = {}) {
  auto r = packContext(kBackground, dir, o);
  EXPECT_TRUE(r.ok()) << r.error().message();
  if (!r.ok()) return {};
  return std::move(r).value();
}

// Names of the tar entries, in stream order (USTAR prefix joined, PAX path honoured).
std::vector<std::string> entryNames(const std::string& tar) {
  std::vector<std::string> names;
  size_t pos = 0;
  std::string paxPath;
  while (pos + 512 <= tar.size()) {
    const char* h = tar.data() + pos;
    if (std::all_of(h, h + 512, [](char c) { return c == 0; })) break;
    auto field = [&](size_t off, size_t len) {
      std::string s(h + off, len);
      return s.substr(0, s.find('\0'));
    };
    uint64_t size = std::stoull(field(124, 12), nullptr, 8);
    std::string name = field(0, 100);
    std::string prefix = field(345, 155);
    if (!prefix.empty()) name = prefix + "/" + name;
    pos += 512;
    if (h[156] == 'x') {
      std::string rec = tar.substr(pos, size);
      size_t at = rec.find(" path=");
      if (at != std::string::npos) paxPath = rec.substr(at + 6, rec.find('\n', at) - at - 6);
    } else {
      names.push_back(paxPath.empty() ? name : paxPath);
      paxPath.clear();
    }
    pos += (size + 511) / 512 * 512;
  }
  return names;
}

// Runs fn in a child process as an unprivileged user when we are root; inline otherwise.
std::string asUnprivileged(const std::function<std::string()>& fn) {
  if (::geteuid() != 0) return fn();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
      out = "cannot drop privileges";
    else
      out = fn();
    ssize_t ignored = ::write(fds[1], out.data(), out.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return out;
}

// Tar names from relative paths: "/" between names whatever the system writes
// (Windows: "\\"), and a trailing "/" for a directory. On a system whose
// separator is "/", a backslash is part of a name and stays.
struct EntryNameCase {
  const char* name;
  const char* rel;
  bool directory;
  char separator;
  const char* want;
};

class EntryNames : public ::testing::TestWithParam<EntryNameCase> {};

TEST_P(EntryNames, SlashSeparatedWithADirectorysTrailingSlash) {
  const EntryNameCase& c = GetParam();
  EXPECT_EQ(EntryName(c.rel, c.directory, c.separator), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EntryNames,
    ::testing::Values(EntryNameCase{"PosixFile", "sub/file.txt", false, '/', "sub/file.txt"},
                      EntryNameCase{"PosixDirectory", "sub", true, '/', "sub/"},
                      EntryNameCase{"PosixBackslashIsPartOfAName", "a\\b", false, '/', "a\\b"},
                      EntryNameCase{"WindowsFile", "sub\\file.txt", false, '\\', "sub/file.txt"},
                      EntryNameCase{"WindowsDirectory", "sub\\deeper", true, '\\', "sub/deeper/"},
                      EntryNameCase{"WindowsAlreadySlashed", "sub/file.txt", false, '\\', "sub/file.txt"},
                      EntryNameCase{"WindowsTopLevel", "Dockerfile", false, '\\', "Dockerfile"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PackContext, EmptyDirectoryHoldsOnlyTheRoot) {
  TempDir tmp;
  makeDir(tmp.join("ctx"));
  PackedContext a = mustPack(tmp.join("ctx"));
  PackedContext b = mustPack(tmp.join("ctx"));
  std::string tar = gunzip(a.archive.view());
  ASSERT_EQ(tar.size(), 3u * 512);
  EXPECT_EQ(tar.substr(0, 3), std::string("./\0", 3));
  EXPECT_EQ(tar.substr(100, 8), std::string("0000755\0", 8));
  EXPECT_EQ(tar.substr(108, 8), std::string("0000000\0", 8));
  EXPECT_EQ(tar.substr(136, 12), std::string("00000000000\0", 12));
  EXPECT_EQ(tar[156], '5');
  EXPECT_EQ(tar.substr(257, 8), std::string("ustar\0"
                                            "00",
                                            8));
  EXPECT_EQ(tar.substr(265, 64), std::string(64, '\0'));  // empty user and group names
  EXPECT_EQ(tar.substr(512), std::string(1024, '\0'));
  EXPECT_EQ(a.digest, zvtest::Sha256Hex(tar));
  EXPECT_EQ(a.digest, b.digest);
  EXPECT_EQ(a.archive, b.archive);
  // The format is part of the context's identity: it must not drift between versions.
  EXPECT_EQ(a.digest, "d68f1aa92ae64e55c176a9e7a87d520385783cd2b7cffd3573e1daf8e287aca4");
}

TEST(PackContext, GzipMemberHeaderAndTrailer) {
  TempDir tmp;
  writeFile(tmp.join("ctx/a.txt"), "hello\n");
  PackedContext p = mustPack(tmp.join("ctx"));
  std::string_view gz = p.archive.view();
  ASSERT_GT(gz.size(), 18u);
  EXPECT_EQ(gz.substr(0, 10), std::string_view("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10));
  std::string tar = gunzip(gz);
  uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(tar.data()), static_cast<uInt>(tar.size())));
  auto le32 = [&](size_t off) {
    return static_cast<uint32_t>(static_cast<unsigned char>(gz[off])) |
           static_cast<uint32_t>(static_cast<unsigned char>(gz[off + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(gz[off + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(gz[off + 3])) << 24;
  };
  EXPECT_EQ(le32(gz.size() - 8), crc);
  EXPECT_EQ(le32(gz.size() - 4), tar.size());
}

TEST(PackContext, EntriesSortedByBytesNotByWalk) {
  TempDir tmp;
  writeFile(tmp.join("ctx/a/b.txt"), "b");
  writeFile(tmp.join("ctx/a.txt"), "a");
  writeFile(tmp.join("ctx/a-b"), "x");
  writeFile(tmp.join("ctx/B"), "x");
  PackedContext p = mustPack(tmp.join("ctx"));
  EXPECT_EQ(entryNames(gunzip(p.archive.view())),
            (std::vector<std::string>{"./", "B", "a/", "a-b", "a.txt", "a/b.txt"}));
}

TEST(PackContext, DigestIgnoresTimesAndOwnersButNotContentOrMode) {
  TempDir tmp;
  writeFile(tmp.join("ctx/Dockerfile"), "FROM scratch\n");
  writeFile(tmp.join("ctx/src/main.c"), "int main(){}\n");
  PackedContext first = mustPack(tmp.join("ctx"));

  struct timespec times[2] = {{12345, 0}, {67890, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp.join("ctx/src/main.c")).c_str(), times, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp.join("ctx/src")).c_str(), times, 0), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((tmp.join("ctx/src/main.c")).c_str(), 1234, 5678), 0);
    ASSERT_EQ(::chown((tmp.join("ctx/src")).c_str(), 4321, 8765), 0);
  }
  PackedContext touched = mustPack(tmp.join("ctx"));
  EXPECT_EQ(touched.digest, first.digest);
  EXPECT_EQ(touched.archive, first.archive);

  writeFile(tmp.join("ctx/src/main.c"), "int main(){ }\n");
  PackedContext edited = mustPack(tmp.join("ctx"));
  EXPECT_NE(edited.digest, first.digest);

  writeFile(tmp.join("ctx/src/main.c"), "int main(){}\n", 0600);
  PackedContext chmoded = mustPack(tmp.join("ctx"));
  EXPECT_NE(chmoded.digest, first.digest);
  writeFile(tmp.join("ctx/src/main.c"), "int main(){}\n", 0644);
  EXPECT_EQ(mustPack(tmp.join("ctx")).digest, first.digest);
}

TEST(PackContext, SameBytesAsAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  writeFile(tmp.join("ctx/Dockerfile"), "FROM scratch\n");
  writeFile(tmp.join("ctx/lib/x.py"), std::string(100000, 'x'));
  makeDir(tmp.join("ctx/lib"));
  PackedContext mine = mustPack(tmp.join("ctx"));
  std::string theirs = asUnprivileged([&] {
    auto r = packContext(kBackground, tmp.join("ctx"));
    return r.ok() ? r->digest + ":" + zvtest::Sha256Hex(r->archive.view()) : r.error().message();
  });
  EXPECT_EQ(theirs, mine.digest + ":" + zvtest::Sha256Hex(mine.archive.view()));
}

// A tree with a bit of every kind: checked against GNU tar and Python's tarfile.
class ReadBack : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = tmp_.join("ctx");
    writeFile(ctx_ + "/Dockerfile", "FROM scratch\n");
    writeFile(ctx_ + "/a.txt", "a");
    writeFile(ctx_ + "/a/b.txt", "b", 0600);
    makeDir(ctx_ + "/a", 0750);
    writeFile(ctx_ + "/bin/tool", "#!/bin/sh\n", 04755);
    makeDir(ctx_ + "/shared", 01777);
    makeDir(ctx_ + "/group", 02755);
    ASSERT_EQ(::symlink("../outside/target", (ctx_ + "/link").c_str()), 0);
    ASSERT_EQ(::symlink("a", (ctx_ + "/dirlink").c_str()), 0);
    ASSERT_EQ(::mkfifo((ctx_ + "/fifo").c_str(), 0640), 0);
    ::chmod((ctx_ + "/fifo").c_str(), 0640);
    writeFile(ctx_ + "/new\nline", "n");
    writeFile(ctx_ + "/bad\xff", "z");
    longDir_ = std::string(60, 'd') + "/" + std::string(60, 'e');
    writeFile(ctx_ + "/" + longDir_ + "/file.txt", "split");
    longName_ = std::string(200, 'n');
    writeFile(ctx_ + "/" + longName_, "pax");
    longTarget_ = std::string(150, 't');
    ASSERT_EQ(::symlink(longTarget_.c_str(), (ctx_ + "/longlink").c_str()), 0);
    packed_ = mustPack(ctx_);
    archive_ = saveArchive(tmp_, packed_.archive.view());
  }

  TempDir tmp_;
  std::string ctx_, longDir_, longName_, longTarget_, archive_;
  PackedContext packed_;
};

TEST_F(ReadBack, GnuTarListsEveryEntry) {
  if (!haveCommand("tar")) GTEST_SKIP() << "no GNU tar";
  RunResult r = run("TZ=UTC tar --numeric-owner -tvzf " + archive_ + " | tr -s ' '");
  ASSERT_EQ(r.status, 0) << r.out;
  std::string d = std::string(60, 'd'), e = std::string(60, 'e');
  std::string want =
      "drwxr-xr-x 0/0 0 1970-01-01 00:00 ./\n"
      "-rw-r--r-- 0/0 13 1970-01-01 00:00 Dockerfile\n"
      "drwxr-x--- 0/0 0 1970-01-01 00:00 a/\n"
      "-rw-r--r-- 0/0 1 1970-01-01 00:00 a.txt\n"
      "-rw------- 0/0 1 1970-01-01 00:00 a/b.txt\n"
      "-rw-r--r-- 0/0 1 1970-01-01 00:00 bad\\377\n"
      "drwxr-xr-x 0/0 0 1970-01-01 00:00 bin/\n"
      "-rwsr-xr-x 0/0 10 1970-01-01 00:00 bin/tool\n"
      "drwxr-xr-x 0/0 0 1970-01-01 00:00 " +
      d +
      "/\n"
      "drwxr-xr-x 0/0 0 1970-01-01 00:00 " +
      d + "/" + e +
      "/\n"
      "-rw-r--r-- 0/0 5 1970-01-01 00:00 " +
      d + "/" + e +
      "/file.txt\n"
      "lrwxrwxrwx 0/0 0 1970-01-01 00:00 dirlink -> a\n"
      "prw-r----- 0/0 0 1970-01-01 00:00 fifo\n"
      "drwxr-sr-x 0/0 0 1970-01-01 00:00 group/\n"
      "lrwxrwxrwx 0/0 0 1970-01-01 00:00 link -> ../outside/target\n"
      "lrwxrwxrwx 0/0 0 1970-01-01 00:00 longlink -> " +
      longTarget_ +
      "\n"
      "-rw-r--r-- 0/0 1 1970-01-01 00:00 new\\nline\n"
      "-rw-r--r-- 0/0 3 1970-01-01 00:00 " +
      longName_ +
      "\n"
      "drwxrwxrwt 0/0 0 1970-01-01 00:00 shared/\n";
  EXPECT_EQ(r.out, want);
}

TEST_F(ReadBack, PythonTarfileReadsTheSameEntries) {
  if (!haveCommand("python3")) GTEST_SKIP() << "no python3";
  RunResult r = run(std::string("python3 ") + ZV_PACK_FIXTURES + "/tarlist.py " + archive_);
  ASSERT_EQ(r.status, 0) << r.out;
  std::string d = std::string(60, 'd'), e = std::string(60, 'e');
  auto line = [](std::string name, char type, const char* mode, int size, std::string link, const char* fmt,
                 const char* content) {
    return "'" + name + "'|" + type + "|" + mode + "|" + std::to_string(size) + "|0|0|0|''|''|'" + link +
           "'|0|0|" + fmt + "|" + content + "\n";
  };
  std::string want =
      line(".", '5', "0o755", 0, "", "ustar", "") +
      line("Dockerfile", '0', "0o644", 13, "", "ustar", "46524f4d20736372617463680a") +
      line("a", '5', "0o750", 0, "", "ustar", "") + line("a.txt", '0', "0o644", 1, "", "ustar", "61") +
      line("a/b.txt", '0', "0o600", 1, "", "ustar", "62") +
      line("bad\\udcff", '0', "0o644", 1, "", "ustar", "7a") + line("bin", '5', "0o755", 0, "", "ustar", "") +
      line("bin/tool", '0', "0o4755", 10, "", "ustar", "23212f62696e2f73680a") +
      line(d, '5', "0o755", 0, "", "ustar", "") + line(d + "/" + e, '5', "0o755", 0, "", "ustar", "") +
      line(d + "/" + e + "/file.txt", '0', "0o644", 5, "", "ustar", "73706c6974") +
      line("dirlink", '2', "0o777", 0, "a", "ustar", "") + line("fifo", '6', "0o640", 0, "", "ustar", "") +
      line("group", '5', "0o2755", 0, "", "ustar", "") +
      line("link", '2', "0o777", 0, "../outside/target", "ustar", "") +
      line("longlink", '2', "0o777", 0, longTarget_, "pax", "") +
      line("new\\nline", '0', "0o644", 1, "", "ustar", "6e") +
      line(longName_, '0', "0o644", 3, "", "pax", "706178") +
      line("shared", '5', "0o1777", 0, "", "ustar", "");
  EXPECT_EQ(r.out, want);
}

TEST_F(ReadBack, DigestMatchesSha256sumOfGzipOutput) {
  if (!haveCommand("sha256sum") || !haveCommand("gzip")) GTEST_SKIP();
  RunResult r = run("gzip -dc " + archive_ + " | sha256sum");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, 64), packed_.digest);
  EXPECT_EQ(run("gzip -t " + archive_).status, 0);
}

TEST(PackContext, SameBytesWhateverTheThreadCount) {
  TempDir tmp;
  std::string random(3 << 20, '\0');
  uint32_t x = 12345;
  for (char& c : random) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  std::string text;
  for (int i = 0; text.size() < (3u << 20); ++i)
    text += "line " + std::to_string(i * 7919 % 1000) + " of some text\n";
  writeFile(tmp.join("ctx/random.bin"), random);
  writeFile(tmp.join("ctx/text.txt"), text);
  for (int i = 0; i < 50; ++i)
    writeFile(tmp.join("ctx/small/" + std::to_string(i)), text.substr(i * 100, i * 37));
  std::vector<PackedContext> packs;
  for (unsigned threads : {1u, 2u, 7u}) {
    PackOptions o;
    o.gzip.threads = threads;
    o.gzip.blockSize = 64 * 1024;
    packs.push_back(mustPack(tmp.join("ctx"), o));
  }
  ASSERT_EQ(packs.size(), 3u);
  EXPECT_EQ(packs[0].archive, packs[1].archive);
  EXPECT_EQ(packs[0].archive, packs[2].archive);
  std::string tar = gunzip(packs[0].archive.view());
  EXPECT_EQ(zvtest::Sha256Hex(tar), packs[0].digest);
  EXPECT_EQ(packs[0].digest, mustPack(tmp.join("ctx")).digest);  // block size does not touch the digest
}

struct IgnoreCase {
  const char* name;
  const char* dockerignore;
  std::vector<std::string> files;
  std::vector<std::string> want;       // entries after "./"
  std::vector<std::string> keep = {};  // paths kept whatever the rules say
};

class DockerignoreInPacking : public ::testing::TestWithParam<IgnoreCase> {};

TEST_P(DockerignoreInPacking, KeepsExactlyTheseEntries) {
  const IgnoreCase& c = GetParam();
  TempDir tmp;
  makeDir(tmp.join("ctx"));
  if (c.dockerignore) writeFile(tmp.join("ctx/.dockerignore"), c.dockerignore);
  for (const std::string& f : c.files) writeFile(tmp.join("ctx/" + f), "x");
  auto p = packContext(kBackground, tmp.join("ctx"), c.keep, PackOptions{});
  ASSERT_TRUE(p.ok()) << p.error().message();
  std::vector<std::string> names = entryNames(gunzip(p->archive.view()));
  ASSERT_FALSE(names.empty());
  names.erase(names.begin());
  EXPECT_EQ(names, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DockerignoreInPacking,
    ::testing::Values(
        IgnoreCase{"DockerfileAlwaysKept",
                   "Dockerfile*\n**/Dockerfile\n.dockerignore\n",
                   {"Dockerfile", "Dockerfile.prod", "docker/Dockerfile", "app.py"},
                   {"Dockerfile", "app.py", "docker/"}},
        IgnoreCase{"EverythingExcludedButDockerfile",
                   "*\n",
                   {"Dockerfile", "Dockerfile.prod", "docker/Dockerfile"},
                   {"Dockerfile"}},
        IgnoreCase{"ExcludedDirectoryCannotBeReopened",
                   "vendor\n!vendor/keep.txt\n",
                   {"vendor/keep.txt", "vendor/x", "main.go"},
                   {".dockerignore", "main.go"}},
        IgnoreCase{"ReincludeAfterWildcard",
                   "*.log\n!keep.log\n",
                   {"a.log", "keep.log", "sub/b.log"},
                   {".dockerignore", "keep.log", "sub/", "sub/b.log"}},
        IgnoreCase{"BomCrlfAndComments",
                   "\xEF\xBB\xBF# build junk\r\nnode_modules\r\n\r\n**/*.tmp\r\n",
                   {"node_modules/a/b.js", "src/x.tmp", "src/y.js", "z.tmp"},
                   {".dockerignore", "src/", "src/y.js"}},
        IgnoreCase{"LeadingSlashAndDotSegments",
                   "/build/\n./dist/../out\n",
                   {"build/a", "out/b", "src/build/c"},
                   {".dockerignore", "src/", "src/build/", "src/build/c"}},
        IgnoreCase{"DockerignoreExcludingItself", ".dockerignore\n", {"a"}, {"a"}},
        // What a build names travels whatever the rules say: a left-out directory on
        // the way goes in bare, and nothing else below it comes back.
        IgnoreCase{"KeptDockerignoreExcludingItself",
                   ".dockerignore\n*\n",
                   {"a"},
                   {".dockerignore"},
                   {".dockerignore"}},
        IgnoreCase{"KeptDockerfileLeftOutByAPattern",
                   "src/*/Dockerfile\n",
                   {"src/a/Dockerfile", "src/a/main.go", "src/b/Dockerfile"},
                   {".dockerignore", "src/", "src/a/", "src/a/Dockerfile", "src/a/main.go", "src/b/"},
                   {"src/a/Dockerfile"}},
        IgnoreCase{"KeptDockerfileInALeftOutDirectory",
                   "docker\n!docker/other\n",
                   {"docker/build/Dockerfile.prod", "docker/build/x", "docker/other", "app.py"},
                   {".dockerignore", "app.py", "docker/", "docker/build/", "docker/build/Dockerfile.prod"},
                   {"docker/build/Dockerfile.prod"}},
        IgnoreCase{"KeptPathThatIsNotThere", "*\n", {"a"}, {}, {"nope/Dockerfile", "gone"}},
        IgnoreCase{"KeptPathWithoutRules",
                   nullptr,
                   {"a", "d/Dockerfile"},
                   {"a", "d/", "d/Dockerfile"},
                   {"d/Dockerfile"}}),
    [](const ::testing::TestParamInfo<IgnoreCase>& i) { return std::string(i.param.name); });

TEST(PackContext, CommentOnlyDockerignoreActsAsNone) {
  TempDir tmp;
  writeFile(tmp.join("one/a"), "x");
  writeFile(tmp.join("one/.dockerignore"), "# nothing\n\n   \n");
  writeFile(tmp.join("two/a"), "x");
  writeFile(tmp.join("two/.dockerignore"), "# nothing\n\n   \n");
  auto rules = loadDockerignore(kBackground, tmp.join("one"));
  ASSERT_TRUE(rules.ok());
  EXPECT_FALSE(rules->has_value());
  EXPECT_EQ(entryNames(gunzip(mustPack(tmp.join("one")).archive.view())),
            (std::vector<std::string>{"./", ".dockerignore", "a"}));
}

TEST(PackContext, InvalidPatternNamesFileAndLine) {
  TempDir tmp;
  writeFile(tmp.join("ctx/.dockerignore"), "ok\n# c\n[oops\n");
  auto r = packContext(kBackground, tmp.join("ctx"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), tmp.join("ctx/.dockerignore") +
                                     ":3: syntax error in pattern \"[oops\": unterminated character class");
}

TEST(PackContext, LinkToDirectoryIsOneEntry) {
  TempDir tmp;
  writeFile(tmp.join("real/inside.txt"), "x");
  makeDir(tmp.join("ctx"));
  ASSERT_EQ(::symlink((tmp.join("real")).c_str(), (tmp.join("ctx/linked")).c_str()), 0);
  EXPECT_EQ(entryNames(gunzip(mustPack(tmp.join("ctx")).archive.view())),
            (std::vector<std::string>{"./", "linked"}));
}

TEST(PackContext, RootGivenThroughALinkIsFollowed) {
  TempDir tmp;
  writeFile(tmp.join("real/inside.txt"), "x");
  ASSERT_EQ(::symlink("real", (tmp.join("ctx")).c_str()), 0);
  EXPECT_EQ(entryNames(gunzip(mustPack(tmp.join("ctx")).archive.view())),
            (std::vector<std::string>{"./", "inside.txt"}));
}

TEST(PackContext, FileSystemFailures) {
  TempDir tmp;
  auto missing = packContext(kBackground, tmp.join("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "stat " + (tmp.join("nope")) + ": no such file or directory");
  ASSERT_NE(base::as<PathError>(missing.error()), nullptr);
  EXPECT_EQ(base::as<PathError>(missing.error())->errnum(), ENOENT);

  writeFile(tmp.join("file"), "x");
  auto notDir = packContext(kBackground, tmp.join("file"));
  ASSERT_FALSE(notDir.ok());
  EXPECT_EQ(notDir.error().message(), "open " + (tmp.join("file")) + ": not a directory");

  makeDir(tmp.join("ctx/.dockerignore"));
  auto ignoreIsDir = packContext(kBackground, tmp.join("ctx"));
  ASSERT_FALSE(ignoreIsDir.ok());
  EXPECT_NE(ignoreIsDir.error().message().find(".dockerignore: is a directory"), std::string::npos)
      << ignoreIsDir.error().message();
}

TEST(PackContext, UnreadableEntriesFailWithTheSystemsMessage) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  writeFile(tmp.join("file/secret"), "x", 0000);
  writeFile(tmp.join("dir/locked/x"), "x");
  makeDir(tmp.join("dir/locked"), 0000);
  writeFile(tmp.join("ignored/.dockerignore"), "locked\n");
  writeFile(tmp.join("ignored/locked/x"), "x");
  makeDir(tmp.join("ignored/locked"), 0000);
  std::string out = asUnprivileged([&] {
    std::string s;
    for (const char* d : {"file", "dir", "ignored"}) {
      auto r = packContext(kBackground, tmp.join(d));
      s += r.ok() ? std::string("ok") : r.error().message();
      s += "\n";
    }
    return s;
  });
  EXPECT_EQ(out, "open " + (tmp.join("file/secret")) + ": permission denied\n" + "open " +
                     (tmp.join("dir/locked")) + ": permission denied\n" + "ok\n");
}

TEST(WriteEntry, VanishedEntryFailsWithTheSystemsMessage) {
  TempDir tmp;
  makeDir(tmp.join("ctx"));
  DiscardTarSink sink;
  archive::TarWriter tw(sink);
  base::Status st = writeEntry(tw, tmp.join("ctx"), "gone/file.txt");
  EXPECT_EQ(st.error().message(), "lstat " + (tmp.join("ctx/gone/file.txt")) + ": no such file or directory");
}

// A .dockerignore is read only when it is a regular file: anything else in a
// cloned repository fails by name instead of hanging or filling memory.
TEST(PackContext, DockerignoreThatIsNoRegularFileFails) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    const char* reason;
  } cases[] = {
      {"LinkToDevZero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       "not a regular file"},
      {"Fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"Directory", [](const std::string& p) { makeDir(p); }, "is a directory"},
      {"LinkToDirectory", [](const std::string& p) { ASSERT_EQ(::symlink(".", p.c_str()), 0); },
       "is a directory"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    writeFile(tmp.join("ctx/Dockerfile"), "FROM scratch\n");
    const std::string path = tmp.join("ctx/.dockerignore");
    c.make(path);
    auto r = packContext(kBackground, tmp.join("ctx"));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), "read " + path + ": " + c.reason) << c.name;
  }
}

TEST(PackContext, SocketsFail) {
  TempDir tmp;
  makeDir(tmp.join("ctx"));
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = tmp.join("ctx/sock");
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto r = packContext(kBackground, tmp.join("ctx"));
  ::close(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "tar: sockets not supported: " + path);
}

TEST(PackContext, DevicesKeepTheirNumbers) {
  TempDir tmp;
  makeDir(tmp.join("ctx"));
  if (::mknod((tmp.join("ctx/null")).c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
    GTEST_SKIP() << "cannot create device nodes here";
  ::chmod((tmp.join("ctx/null")).c_str(), 0666);
  std::string tar = gunzip(mustPack(tmp.join("ctx")).archive.view());
  ASSERT_GE(tar.size(), 1024u);
  const char* h = tar.data() + 512;
  EXPECT_EQ(std::string(h, 5), std::string("null\0", 5));
  EXPECT_EQ(h[156], '3');
  EXPECT_EQ(std::string(h + 329, 8), std::string("0000001\0", 8));
  EXPECT_EQ(std::string(h + 337, 8), std::string("0000003\0", 8));
}

// The loader hands over additional contexts with directories made absolute.
TEST(AdditionalContexts, ReferencesAndPackedDirectoriesInKeyOrder) {
  TempDir tmp;
  writeFile(tmp.join("shared/lib.txt"), "lib");
  makeDir(tmp.join("project"));
  compose::Service svc;
  svc.name = "web";
  svc.build.emplace();
  svc.build->additionalContexts = {
      {"shared", tmp.join("shared")}, {"db", "service:db"}, {"base", "docker-image://alpine:3.20"}};
  auto r = additionalContexts(kBackground, svc);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  const auto& v = *r;
  EXPECT_EQ(v[0].Name, "base");
  EXPECT_EQ(v[0].Reference, "docker-image://alpine:3.20");
  EXPECT_FALSE(v[0].Local);
  EXPECT_FALSE(v[0].Uploaded());
  EXPECT_TRUE(v[0].TarGz.empty());
  EXPECT_EQ(v[1].Name, "db");
  EXPECT_EQ(v[1].Reference, "service:db");
  EXPECT_EQ(v[2].Name, "shared");
  EXPECT_TRUE(v[2].Local);
  EXPECT_TRUE(v[2].Uploaded());
  EXPECT_EQ(v[2].Dir, tmp.join("shared"));
  EXPECT_EQ(v[2].Reference, "");
  EXPECT_EQ(v[2].SHA256, mustPack(tmp.join("shared")).digest);
  EXPECT_EQ(v[2].SHA256, zvtest::Sha256Hex(gunzip(v[2].TarGz.view())));
}

TEST(AdditionalContexts, NoBuildSectionOrNoContexts) {
  compose::Service svc;
  auto r = additionalContexts(kBackground, svc);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  svc.build.emplace();
  r = additionalContexts(kBackground, svc);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

TEST(AdditionalContexts, MissingDirectoryNamesTheKey) {
  TempDir tmp;
  compose::Service svc;
  svc.build.emplace();
  svc.build->additionalContexts = {{"shared", tmp.join("shared")}, {"zz", "/never/read"}};
  makeDir(tmp.join("project"));
  auto r = additionalContexts(kBackground, svc);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "additional context \"shared\": stat " + tmp.join("shared") + ": no such file or directory");
  ASSERT_NE(base::as<PathError>(r.error()), nullptr);
}

// An ended context stops packing: the archive is dropped and the context's error returned.
TEST(PackContext, EndedContextStopsThePacking) {
  TempDir tmp;
  writeFile(tmp.join("ctx/Dockerfile"), "FROM scratch\n");
  writeFile(tmp.join("ctx/sub/a.txt"), "a");
  auto [cancelled, cancel] = base::Context::WithCancel(kBackground);
  cancel();
  auto [expired, stop] =
      base::Context::WithDeadline(kBackground, base::Clock::now() - std::chrono::seconds(1));
  struct Case {
    const base::Context* ctx;
    base::Error want;
  } cases[] = {{&cancelled, base::Canceled}, {&expired, base::DeadlineExceeded}};
  for (const Case& c : cases) {
    auto r = packContext(*c.ctx, tmp.join("ctx"));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::is(r.error(), c.want)) << r.error().message();
    EXPECT_EQ(r.error().message(), c.want.message());
    compose::Service svc;
    svc.build.emplace();
    svc.build->additionalContexts = {{"shared", tmp.join("ctx")}};
    auto extra = additionalContexts(*c.ctx, svc);
    ASSERT_FALSE(extra.ok());
    EXPECT_TRUE(base::is(extra.error(), c.want)) << extra.error().message();
  }
  stop();
}

// A deadline that passes while the entries are written ends the packing there,
// long before the whole tree would have been packed.
TEST(PackContext, DeadlineDuringThePackingEndsItBetweenEntries) {
  // Times the packing itself: a cached archive would come back at once.
  zvtest::ScopedEnv noCache("ZV_CACHE", "off");
  TempDir tmp;
  std::string noise(16 << 10, '\0');
  uint32_t x = 7;
  for (int i = 0; i < 2000; ++i) {
    for (char& c : noise) {
      x = x * 1103515245 + 12345;
      c = static_cast<char>(x >> 24);
    }
    writeFile(tmp.join("ctx/d" + std::to_string(i % 10) + "/f" + std::to_string(i)), noise);
  }
  // The quickest of two full runs sets the deadline, the slowest the bound.
  std::chrono::steady_clock::duration fastest = std::chrono::hours(1), slowest{};
  for (int i = 0; i < 2; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto full = packContext(kBackground, tmp.join("ctx"));
    ASSERT_TRUE(full.ok()) << full.error().message();
    auto took = std::chrono::steady_clock::now() - start;
    fastest = std::min(fastest, took);
    slowest = std::max(slowest, took);
  }
  if (fastest < std::chrono::milliseconds(40)) GTEST_SKIP() << "packing is too fast here to stop it midway";

  auto [ctx, stop] = base::Context::WithTimeout(kBackground, fastest / 8);
  auto start = std::chrono::steady_clock::now();
  auto cut = packContext(ctx, tmp.join("ctx"));
  auto cutTime = std::chrono::steady_clock::now() - start;
  stop();
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(base::is(cut.error(), base::DeadlineExceeded)) << cut.error().message();
  EXPECT_LT(cutTime, slowest * 3 / 4);
}

// Names of the files in dir that start with "zv-pack-".
std::vector<std::string> spillFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind("zv-pack-", 0) == 0) out.push_back(e.path().string());
  return out;
}

// Noise files the gzip writer cannot shrink, so the archive outgrows a small limit.
void writeNoiseTree(const std::string& root, int files, size_t size) {
  std::string noise(size, '\0');
  uint32_t x = 11;
  for (int i = 0; i < files; ++i) {
    for (char& c : noise) {
      x = x * 1103515245 + 12345;
      c = static_cast<char>(x >> 24);
    }
    writeFile(root + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i), noise);
  }
}

// An archive over the limit lives in a 0600 "zv-pack-*" file in the temporary
// directory, with the very bytes an in-memory pack gives; the file goes with the
// last copy of the archive.
TEST(PackContext, LargeArchiveMovesToAFileWithTheSameBytes) {
  TempDir tmp;
  writeFile(tmp.join("ctx/Dockerfile"), "FROM scratch\n");
  writeNoiseTree(tmp.join("ctx"), 40, 16 << 10);
  const std::string spill = tmp.mkdir("spill");
  PackedContext memory = mustPack(tmp.join("ctx"));
  ASSERT_FALSE(memory.archive.inFile());
  struct Case {
    const char* name;
    size_t limit;
    bool inFile;
  } cases[] = {
      {"well over", 4096, true},
      {"one byte over", memory.archive.size() - 1, true},
      {"exactly at the limit", memory.archive.size(), false},
  };
  for (const Case& c : cases) {
    PackOptions o;
    o.spillAbove = c.limit;
    o.tempDir = spill;
    {
      PackedContext p = mustPack(tmp.join("ctx"), o);
      EXPECT_EQ(p.archive.inFile(), c.inFile) << c.name;
      EXPECT_EQ(p.digest, memory.digest) << c.name;
      EXPECT_EQ(p.archive.size(), memory.archive.size()) << c.name;
      EXPECT_EQ(p.archive.view(), memory.archive.view()) << c.name;
      const std::vector<std::string> files = spillFiles(spill);
      ASSERT_EQ(files.size(), c.inFile ? 1u : 0u) << c.name;
      if (!c.inFile) continue;
      EXPECT_EQ(p.archive.filePath(), files[0]);
      struct stat st {};
      ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      std::ifstream in(files[0], std::ios::binary);
      std::string onDisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(onDisk, memory.archive.view()) << c.name;
      SharedBytes copy = p.archive;
      EXPECT_TRUE(copy.sharesWith(p.archive));
      p = PackedContext{};
      EXPECT_EQ(spillFiles(spill).size(), 1u) << c.name << ": a copy still holds it";
    }
    EXPECT_TRUE(spillFiles(spill).empty()) << c.name;
  }
}

TEST(PackCache, SharesASpilledArchiveAndRemovesItWithTheLastHolder) {
  TempDir tmp;
  writeFile(tmp.join("ctx/Dockerfile"), "FROM scratch\n");
  writeNoiseTree(tmp.join("ctx"), 10, 16 << 10);
  PackOptions o;
  o.spillAbove = 1024;
  o.tempDir = tmp.mkdir("spill");
  {
    PackCache cache;
    auto a = cache.pack(kBackground, tmp.join("ctx"), {}, o);
    auto b = cache.pack(kBackground, tmp.join("ctx"), {}, o);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_TRUE(a->archive.inFile());
    EXPECT_TRUE(a->archive.sharesWith(b->archive));
    EXPECT_EQ(spillFiles(o.tempDir).size(), 1u);
  }
  EXPECT_TRUE(spillFiles(o.tempDir).empty());
}

// A pack that fails after its archive moved to a file leaves no file behind.
TEST(PackContext, FailedPackRemovesItsFile) {
  TempDir tmp;
  writeFile(tmp.join("ctx/Dockerfile"), "FROM scratch\n");
  writeNoiseTree(tmp.join("ctx"), 10, 16 << 10);
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = tmp.join("ctx/zz.sock");  // sorts last: after the spill
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  PackOptions o;
  o.spillAbove = 1024;
  o.gzip.threads = 1;  // each block reaches the output before the next entry
  o.tempDir = tmp.mkdir("spill");
  auto r = packContext(kBackground, tmp.join("ctx"), o);
  ::close(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "tar: sockets not supported: " + path);
  EXPECT_TRUE(spillFiles(o.tempDir).empty());
}

// zv's handled signals end the context; the pack unwinds and its file goes. The
// context ends once the file exists, so the cut falls after the spill.
TEST(PackContext, PackEndedMidwayRemovesItsFile) {
  TempDir tmp;
  writeFile(tmp.join("ctx/Dockerfile"), "FROM scratch\n");
  writeNoiseTree(tmp.join("ctx"), 400, 64 << 10);
  PackOptions o;
  o.spillAbove = 1024;
  o.gzip.threads = 1;
  o.tempDir = tmp.mkdir("spill");
  auto [ctx, cancel] = base::Context::WithCancel(kBackground);
  std::atomic<bool> finished{false};
  std::thread watcher([&, cancel = cancel] {
    while (!finished && spillFiles(o.tempDir).empty()) std::this_thread::yield();
    cancel();
  });
  base::Result<PackedContext> r = packContext(ctx, tmp.join("ctx"), o);
  finished = true;
  watcher.join();
  if (r.ok()) GTEST_SKIP() << "the pack finished before the context ended";
  EXPECT_TRUE(base::is(r.error(), base::Canceled)) << r.error().message();
  EXPECT_TRUE(spillFiles(o.tempDir).empty());
}

// (path, bytes) pairs, which failures print readably.
std::vector<std::pair<std::string, uint64_t>> pairs(const std::vector<PathSize>& v) {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const PathSize& p : v) out.emplace_back(p.path, p.bytes);
  return out;
}

// The largest top-level paths: a directory's files summed at any depth, a file on
// its own, largest first and equal ones by path; left-out files do not count.
TEST(PackContext, LargestPathsSumDirectoriesLargestFirst) {
  TempDir tmp;
  writeFile(tmp.join("ctx/Dockerfile"), "FROM scratch\n");
  writeFile(tmp.join("ctx/.dockerignore"), "**/*.log\n");
  writeFile(tmp.join("ctx/node_modules/a.js"), std::string(3000, 'a'));
  writeFile(tmp.join("ctx/node_modules/sub/deep/b.js"), std::string(2000, 'b'));
  writeFile(tmp.join("ctx/node_modules/huge.log"), std::string(90000, 'l'));
  writeFile(tmp.join("ctx/assets/big.bin"), std::string(4000, 'x'));
  writeFile(tmp.join("ctx/top.txt"), std::string(4500, 't'));
  writeFile(tmp.join("ctx/d/one"), std::string(100, 'd'));
  writeFile(tmp.join("ctx/c/one"), std::string(100, 'c'));
  writeFile(tmp.join("ctx/e/one"), std::string(50, 'e'));
  makeDir(tmp.join("ctx/empty"));
  PackedContext p = mustPack(tmp.join("ctx"));
  const std::vector<std::pair<std::string, uint64_t>> want = {
      {"node_modules/", 5000}, {"top.txt", 4500}, {"assets/", 4000}, {"c/", 100}, {"d/", 100},
  };
  EXPECT_EQ(pairs(p.largest), want);

  TempDir few;
  writeFile(few.join("ctx/Dockerfile"), "FROM scratch\n");
  makeDir(few.join("ctx/empty"));
  EXPECT_EQ(pairs(mustPack(few.join("ctx")).largest),
            (std::vector<std::pair<std::string, uint64_t>>{{"Dockerfile", 13}}));
}

// Trees of many entries are read ahead on several threads: the stream is the one
// writeEntry gives entry by entry, and a failure is the same one, in the same place.
TEST(PackContext, ReadAheadGivesTheSameStreamAndFailures) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  writeFile(tmp.join("ctx/Dockerfile"), "FROM scratch\n");
  const size_t sizes[] = {0, 1, 511, 512, 513, 65535, 65536, 65537, 200000};
  std::vector<std::string> rels = {"Dockerfile"};
  for (int i = 0; i < 300; ++i) {
    const std::string rel = "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
    writeFile(tmp.join("ctx/" + rel),
              std::string(sizes[i % std::size(sizes)], static_cast<char>('a' + i % 26)));
  }
  ASSERT_EQ(::symlink("d0/f0", tmp.join("ctx/link").c_str()), 0);
  makeDir(tmp.join("ctx/empty"));
  PackedContext packed = mustPack(tmp.join("ctx"));

  // Entry by entry, in the order packContext writes them.
  std::vector<std::string> order;
  for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.join("ctx")))
    order.push_back(e.path().lexically_relative(tmp.join("ctx")).string());
  std::sort(order.begin(), order.end());
  archive::MemoryOutput mem;
  archive::HashingGzipWriter sink(mem, archive::kContextGzip);
  archive::TarWriter tw(sink);
  ASSERT_TRUE(writeRoot(tw).ok());
  for (const std::string& rel : order) ASSERT_TRUE(writeEntry(tw, tmp.join("ctx"), rel).ok()) << rel;
  ASSERT_TRUE(tw.close().ok());
  ASSERT_TRUE(sink.finish().ok());
  EXPECT_EQ(packed.digest, sink.digest());
  const archive::ByteBuffer serial = mem.take();
  EXPECT_EQ(packed.archive.view(), serial.view());

#if defined(__SANITIZE_THREAD__)
  // The failure half packs in a forked child of this threaded process (to drop
  // root), and ThreadSanitizer cannot start threads after such a fork.
  GTEST_SKIP() << "the unreadable-file half needs a fork that ThreadSanitizer does not support";
#endif
  writeFile(tmp.join("ctx/d3/secret"), "x", 0000);
  writeFile(tmp.join("ctx/d5/zz-secret"), "y", 0000);
  const std::string out = asUnprivileged([&] {
    auto r = packContext(kBackground, tmp.join("ctx"));
    return r.ok() ? std::string("ok") : r.error().message();
  });
  EXPECT_EQ(out, "open " + tmp.join("ctx/d3/secret") + ": permission denied");
}

}  // namespace
}  // namespace zv::bundle
