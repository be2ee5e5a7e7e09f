#include "packcache/key.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_info.h"
#include "tests/support/process.h"

namespace zv::packcache {
namespace {

EntryMeta sample(std::string path) {
  EntryMeta e;
  e.path = std::move(path);
  e.mode = kModeRegular | 0644;
  e.size = 10;
  e.mtimeNs = 1'600'000'000'000'000'000;
  e.ctimeNs = 1'600'000'000'000'000'000;
  e.inode = 7;
  e.device = 2049;
  e.uid = 1000;
  e.gid = 1000;
  return e;
}

struct Base {
  std::vector<EntryMeta> entries{sample("Dockerfile"), sample("src/app.py")};
  ContextInput in() const {
    ContextInput i;
    i.engine = "engine 1";
    i.gzip = {.blockSize = 128 * 1024, .level = 9};  // fixed here: the pinned key below depends on them
    i.entries = &entries;
    return i;
  }
};

std::string keyWith(const std::function<void(Base&, ContextInput&)>& change) {
  Base b;
  ContextInput i = b.in();
  change(b, i);
  i.entries = &b.entries;
  return ContextKey(i);
}

TEST(ContextKey, EveryInputCounts) {
  const std::string base = keyWith([](Base&, ContextInput&) {});
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(keyWith([](Base&, ContextInput&) {}), base) << "a pure function";
  struct Case {
    const char* name;
    std::function<void(Base&, ContextInput&)> change;
  };
  const Case cases[] = {
      {"engine", [](Base&, ContextInput& i) { i.engine = "engine 2"; }},
      {"level", [](Base&, ContextInput& i) { i.gzip.level = 6; }},
      {"block size", [](Base&, ContextInput& i) { i.gzip.blockSize = 1 << 20; }},
      {"tiny level", [](Base&, ContextInput& i) { i.gzip.tinyLevel = 12; }},
      {"dockerignore present", [](Base&, ContextInput& i) { i.dockerignore = ""; }},
      {"dockerignore bytes", [](Base&, ContextInput& i) { i.dockerignore = "*.log\n"; }},
      {"keep", [](Base&, ContextInput& i) { i.keep = {"docker/Dockerfile"}; }},
      {"path", [](Base& b, ContextInput&) { b.entries[1].path = "src/app2.py"; }},
      {"mode", [](Base& b, ContextInput&) { b.entries[1].mode = kModeRegular | 0755; }},
      {"type", [](Base& b, ContextInput&) { b.entries[1].mode = kModeSymlink | 0644; }},
      {"size", [](Base& b, ContextInput&) { b.entries[1].size = 11; }},
      {"mtime", [](Base& b, ContextInput&) { b.entries[1].mtimeNs += 1; }},
      {"ctime", [](Base& b, ContextInput&) { b.entries[1].ctimeNs += 1; }},
      {"inode", [](Base& b, ContextInput&) { b.entries[1].inode = 8; }},
      {"device", [](Base& b, ContextInput&) { b.entries[1].device = 2050; }},
      {"rdev", [](Base& b, ContextInput&) { b.entries[1].rdev = 1; }},
      {"owner", [](Base& b, ContextInput&) { b.entries[1].uid = 0; }},
      {"group", [](Base& b, ContextInput&) { b.entries[1].gid = 0; }},
      {"link target", [](Base& b, ContextInput&) { b.entries[1].linkTarget = "x"; }},
      {"an entry more", [](Base& b, ContextInput&) { b.entries.push_back(sample("z")); }},
      {"an entry less", [](Base& b, ContextInput&) { b.entries.pop_back(); }},
      // Length prefixes: moving bytes between neighbouring fields changes the key.
      {"path boundary",
       [](Base& b, ContextInput&) {
         b.entries[0].path = "Dockerfil";
         b.entries[1].path = "esrc/app.py";
       }},
  };
  for (const Case& c : cases) EXPECT_NE(keyWith(c.change), base) << c.name;
}

// Keys written by an earlier zv keep matching: the encoding never changes
// without a new version string in it.
TEST(ContextKey, EncodingIsPinned) {
  Base b;
  b.entries[1].mode = kModeSymlink | 0777;
  b.entries[1].linkTarget = "../Dockerfile";
  b.entries[1].rdev = 5;
  EXPECT_EQ(ContextKey(b.in()), "5fecb4bb4bc1238872c6e804d57821ad704cae12ad1fb7f848202347ca3a0baf");
}

TEST(ContextKey, KeptPathsAreASet) {
  const std::string a = keyWith([](Base&, ContextInput& i) { i.keep = {"b", "a", "a"}; });
  const std::string b = keyWith([](Base&, ContextInput& i) { i.keep = {"a", "b"}; });
  EXPECT_EQ(a, b);
}

TEST(ContextKey, ThreadsDoNotCount) {
  EXPECT_EQ(keyWith([](Base&, ContextInput& i) { i.gzip.threads = 1; }),
            keyWith([](Base&, ContextInput& i) { i.gzip.threads = 7; }));
}

TEST(BlockKey, EveryInputCounts) {
  const std::string data(128 * 1024, 'x');
  const archive::BlockInput base{.engine = "e", .level = 8, .blockSize = 128 * 1024, .data = data};
  const std::string k = BlockKey(base);
  EXPECT_EQ(k.size(), 64u);
  EXPECT_EQ(BlockKey(base), k);
  std::string otherData = data;
  otherData[100] = 'y';
  const std::string shorterData = data.substr(1);
  std::vector<archive::BlockInput> changed(5, base);
  changed[0].engine = "f";
  changed[1].level = 6;
  changed[2].blockSize = 1 << 20;
  changed[3].data = otherData;
  changed[4].data = shorterData;
  for (size_t i = 0; i < changed.size(); ++i) EXPECT_NE(BlockKey(changed[i]), k) << i;
  // The engine's end and the data's start are told apart.
  archive::BlockInput moved = base;
  const std::string longerEngine = "ex", shorterLongerData = data.substr(1);
  moved.engine = longerEngine;
  moved.data = shorterLongerData;
  EXPECT_NE(BlockKey(moved), k);
}

TEST(IsRacy, SameSecondOrLaterIsNotTrusted) {
  struct Case {
    int64_t mtimeNs, ctimeNs, written;
    bool racy;
  };
  const Case cases[] = {
      {9'999'999'999, 9'000'000'000, 10, false},
      {10'000'000'000, 9'000'000'000, 10, true},
      {10'999'999'999, 9'000'000'000, 10, true},
      {9'000'000'000, 10'500'000'000, 10, true},
      {20'000'000'000, 9'000'000'000, 10, true},
      {-1, -1, 0, false},
      {-1, -1, -1, true},
  };
  for (const Case& c : cases) {
    EntryMeta e;
    e.mtimeNs = c.mtimeNs;
    e.ctimeNs = c.ctimeNs;
    EXPECT_EQ(IsRacy(e, c.written), c.racy) << c.mtimeNs << " " << c.ctimeNs << " " << c.written;
  }
}

TEST(ParseSize, BytesAndSuffixes) {
  struct Case {
    const char* text;
    std::optional<uint64_t> bytes;
  };
  const Case cases[] = {
      {"0", 0},
      {"2147483648", uint64_t(2) << 30},
      {"512M", uint64_t(512) << 20},
      {"512m", uint64_t(512) << 20},
      {"2G", uint64_t(2) << 30},
      {"2GiB", uint64_t(2) << 30},
      {"2GB", uint64_t(2) << 30},
      {"64k", uint64_t(64) << 10},
      {"1T", uint64_t(1) << 40},
      {"100B", 100},
      {"", std::nullopt},
      {"G", std::nullopt},
      {"-1", std::nullopt},
      {"1.5G", std::nullopt},
      {"2X", std::nullopt},
      {"2GX", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999T", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSize(c.text), c.bytes) << c.text;
}

TEST(ChunkedDigest, DependsOnEveryByteAndTheLength) {
  std::string data(9 << 20, 'a');  // three chunks
  const std::string d = ChunkedDigest(data);
  EXPECT_EQ(ChunkedDigest(data), d);
  data[(8 << 20) + 5] = 'b';
  EXPECT_NE(ChunkedDigest(data), d);
  EXPECT_NE(ChunkedDigest(std::string_view(data).substr(0, data.size() - 1)), ChunkedDigest(data));
  EXPECT_NE(ChunkedDigest(""), ChunkedDigest(std::string(1, '\0')));
}

TEST(ChunkedDigest, CopiesWhatItChecks) {
  std::string data((9 << 20) + 12345, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 13));
  std::string copy(data.size(), '#');
  EXPECT_EQ(ChunkedDigest(data, copy.data()), ChunkedDigest(data));
  EXPECT_EQ(copy, data);
}

#ifndef _WIN32
TEST(ReadEntryMetas, TakesTheStatOfEachPathWithoutFollowingLinks) {
  zvtest::TempDir dir;
  dir.write("a.txt", "hello", 0640);
  ASSERT_EQ(::symlink("a.txt", dir.join("link").c_str()), 0);
  dir.mkdir("sub");
  auto metas = ReadEntryMetas(dir.path(), {"a.txt", "link", "sub"});
  ASSERT_TRUE(metas.ok()) << metas.error().message();
  ASSERT_EQ(metas->size(), 3u);
  struct stat st;
  ASSERT_EQ(::lstat(dir.join("a.txt").c_str(), &st), 0);
  EXPECT_EQ((*metas)[0], MetaOf("a.txt", st, ""));
  EXPECT_EQ((*metas)[0].mode, S_IFREG | 0640u);
  EXPECT_EQ((*metas)[0].size, 5u);
  EXPECT_TRUE(S_ISLNK((*metas)[1].mode));
  EXPECT_EQ((*metas)[1].linkTarget, "a.txt");
  EXPECT_TRUE(S_ISDIR((*metas)[2].mode));
  EXPECT_FALSE(ReadEntryMetas(dir.path(), {"a.txt", "missing"}).ok());
}

// Entries are looked up through their directory's descriptor; what comes back is
// what lstat of the whole path says, through linked directories on the way too,
// and a failure names the whole path.
TEST(ReadEntryMetas, NestedEntriesAreWhatLstatOfTheWholePathSays) {
  zvtest::TempDir dir;
  dir.mkdir("a");
  dir.mkdir("a/b");
  dir.write("a/one", "1");
  dir.write("a/b/two", "22");
  dir.write("three", "333");
  ASSERT_EQ(::symlink("two", dir.join("a/b/link").c_str()), 0);
  ASSERT_EQ(::symlink("a/b", dir.join("via").c_str()), 0);
  // Back and forth between directories, as a depth-first walk goes.
  const std::vector<std::string> paths{"a",     "a/b",   "a/b/link", "a/b/two",
                                       "a/one", "three", "via/two",  "a/b/two"};
  auto metas = ReadEntryMetas(dir.path(), paths);
  ASSERT_TRUE(metas.ok()) << metas.error().message();
  for (size_t i = 0; i < paths.size(); ++i) {
    struct stat st;
    ASSERT_EQ(::lstat(dir.join(paths[i]).c_str(), &st), 0) << paths[i];
    EXPECT_EQ((*metas)[i], MetaOf(paths[i], st, paths[i] == "a/b/link" ? "two" : "")) << paths[i];
  }
  for (const std::string& bad : {std::string("a/missing"), std::string("three/x"), std::string("nodir/x")}) {
    auto got = ReadEntryMetas(dir.path(), {"a/one", bad});
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().message().rfind("lstat " + dir.join(bad) + ": ", 0), 0u) << got.error().message();
  }
}
#endif

// What the tar header is made from when the cache read the metadata must be
// what packing without it reads.
TEST(ReadEntryMetas, InfoOfIsWhatLstatSays) {
  zvtest::TempDir dir;
  dir.write("a.txt", "hello");
  dir.write("ro.txt", "read only", 0444);
  dir.mkdir("sub");
  const std::vector<std::string> paths{"a.txt", "ro.txt", "sub"};
  auto metas = ReadEntryMetas(dir.path(), paths);
  ASSERT_TRUE(metas.ok()) << metas.error().message();
  for (size_t i = 0; i < paths.size(); ++i) {
    auto want = base::Lstat(dir.join(paths[i]));
    ASSERT_TRUE(want.ok()) << want.error().message();
    const base::FileInfo got = InfoOf((*metas)[i]);
    EXPECT_EQ(got.type, want->type) << paths[i];
    EXPECT_EQ(got.mode, want->mode) << paths[i];
    EXPECT_EQ(got.size, want->size) << paths[i];
    EXPECT_EQ(got.device, want->device) << paths[i];
    EXPECT_EQ(got.modifiedSeconds, want->modifiedSeconds) << paths[i];
    EXPECT_EQ(got.owner, want->owner) << paths[i];
  }
  EXPECT_EQ((*metas)[0].mode & kModeType, kModeRegular);
  EXPECT_EQ((*metas)[2].mode & kModeType, kModeDirectory);
  EXPECT_EQ((*metas)[0].size, 5u);
}

// Two files are told apart by more than their times: each has its own inode
// (on Windows the file index) on the same device (the volume).
TEST(ReadEntryMetas, EachFileHasItsOwnIdentity) {
  zvtest::TempDir dir;
  dir.write("a", "same");
  dir.write("b", "same");
  auto metas = ReadEntryMetas(dir.path(), {"a", "b"});
  ASSERT_TRUE(metas.ok()) << metas.error().message();
  const EntryMeta &a = (*metas)[0], &b = (*metas)[1];
  EXPECT_NE(a.inode, b.inode);
  EXPECT_EQ(a.device, b.device);
  EXPECT_GT(a.mtimeNs, 0);
  EXPECT_GT(a.ctimeNs, 0);
  auto again = StatEntry(dir.join("a"), "a");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, a);
  auto missing = StatEntry(dir.join("missing"), "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("lstat " + dir.join("missing") + ": ", 0), 0u)
      << missing.error().message();
}

TEST(ReadEntryMetas, ManyPathsKeepTheirOrder) {
  zvtest::TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 5000; ++i) {
    paths.push_back("f" + std::to_string(i));
    dir.write(paths.back(), std::string(static_cast<size_t>(i % 97), 'x'));
  }
  auto metas = ReadEntryMetas(dir.path(), paths);
  ASSERT_TRUE(metas.ok());
  for (int i = 0; i < 5000; ++i) {
    ASSERT_EQ((*metas)[static_cast<size_t>(i)].path, paths[static_cast<size_t>(i)]);
    ASSERT_EQ((*metas)[static_cast<size_t>(i)].size, static_cast<uint64_t>(i % 97));
  }
}

}  // namespace
}  // namespace zv::packcache
