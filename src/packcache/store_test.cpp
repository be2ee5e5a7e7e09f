#include "packcache/store.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#ifdef _WIN32
#include "base/wide_win32.h"
#endif
#include "tests/support/process.h"

namespace zv::packcache {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<Store> open(const std::string& dir, uint64_t max = kDefaultMaxBytes, int64_t now = 0) {
  Settings s;
  s.dir = dir;
  s.maxBytes = max;
  if (now) s.now = [now] { return now; };
  auto st = Store::Open(std::move(s));
  EXPECT_TRUE(st.ok()) << st.error().message();
  return st.ok() ? *st : nullptr;
}

[[maybe_unused]] std::vector<std::string> filesUnder(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

void setMtime(const std::string& path, int64_t sec) {
#ifdef _WIN32
  const HANDLE h = ::CreateFileW(base::Widen(path).c_str(), FILE_WRITE_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  const unsigned long long ticks = 116444736000000000ULL + static_cast<unsigned long long>(sec) * 10000000;
  FILETIME t{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  const bool ok = ::SetFileTime(h, nullptr, &t, &t);
  ::CloseHandle(h);
  ASSERT_TRUE(ok) << path;
#else
  const struct timespec t[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
#endif
}

#ifdef _WIN32
TEST(SettingsFromEnvironment, DirectoryLadderAndSwitchOnWindows) {
  struct Case {
    std::optional<std::string> cache, home, local, userHome;
    std::optional<std::string> dir;
  };
  const std::optional<std::string> no;
  const Case cases[] = {
      {no, "C:\\c\\zv", "C:\\l", "/h", "C:\\c\\zv"},
      {no, no, "C:\\l", "/h", "C:\\l/zv"},
      {no, "", "C:\\l", "/h", "C:\\l/zv"},
      {no, no, no, "/h", no},  // a Unix $HOME handed through is no place for it
      {"off", "C:\\c\\zv", "C:\\l", no, no},
  };
  for (const Case& c : cases) {
    zvtest::ScopedEnv e1("ZV_CACHE", c.cache), e2("ZV_CACHE_HOME", c.home), e3("LOCALAPPDATA", c.local),
        e4("HOME", c.userHome), e5("XDG_CACHE_HOME", std::nullopt);
    std::optional<Settings> s = SettingsFromEnvironment();
    ASSERT_EQ(s.has_value(), c.dir.has_value()) << c.dir.value_or("(none)");
    if (s) {
      EXPECT_EQ(s->dir, *c.dir);
    }
  }
}
#else
TEST(SettingsFromEnvironment, DirectoryLadderAndSwitch) {
  struct Case {
    std::optional<std::string> cache, home, xdg, userHome, max;
    std::optional<std::string> dir;
    uint64_t maxBytes = kDefaultMaxBytes;
  };
  const std::optional<std::string> no;
  const Case cases[] = {
      {no, "/c/zv", "/x", "/h", no, "/c/zv"},
      {no, no, "/x", "/h", no, "/x/zv"},
      {no, "", "rel", "/h", no, "/h/.cache/zv"},
      {no, no, no, "/h", no, "/h/.cache/zv"},
      {no, no, no, no, no, no},
      {"off", "/c/zv", "/x", "/h", no, no},
      {"OFF", "/c/zv", "/x", "/h", no, no},
      {"0", "/c/zv", "/x", "/h", no, no},
      {"on", "/c/zv", "/x", "/h", no, "/c/zv"},
      {no, "/c/zv", no, "/h", "512M", "/c/zv", uint64_t(512) << 20},
      {no, "/c/zv", no, "/h", "lots", "/c/zv"},
  };

  for (const Case& c : cases) {
    zvtest::ScopedEnv e1("ZV_CACHE", c.cache), e2("ZV_CACHE_HOME", c.home), e3("XDG_CACHE_HOME", c.xdg),
        e4("HOME", c.userHome), e5("ZV_CACHE_MAX", c.max);
    std::optional<Settings> s = SettingsFromEnvironment();
    ASSERT_EQ(s.has_value(), c.dir.has_value()) << c.dir.value_or("(none)");
    if (!s) continue;
    EXPECT_EQ(s->dir, *c.dir);
    EXPECT_EQ(s->maxBytes, c.maxBytes) << s->dir;
  }
}
#endif

uint32_t crcOf(std::string_view b) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(b.size())));
}

// An archive of one piece between a 10-byte header and an 8-byte trailer, saved
// as context ctx with its index, as a pack through blocks would save it.
std::string savePiece(Store& store, Store::Blocks& blocks, const std::string& ctx, const std::string& key,
                      std::string_view piece, uint32_t crc, bool raw) {
  const std::string archive = std::string(10, 'H') + std::string(piece) + std::string(8, 'T');
  blocks.placed(
      {.key = key, .offset = 10, .piece = piece, .pieceCrc = raw ? 0 : crcOf(piece), .crc = crc, .raw = raw});
  store.saveContext(ctx, archive, nullptr, std::string(64, 'a'), {}, &blocks);
  return archive;
}

#ifndef _WIN32  // Windows keeps no permission bits but read-only
TEST(Store, DirectoriesAre0700AndFiles0600) {
  zvtest::TempDir tmp;
  const std::string root = tmp.join("home/.cache/zv");
  auto store = open(root);
  ASSERT_TRUE(store);
  Store::Blocks blocks(*store);
  const std::string data(4096, 'q');
  const archive::BlockInput in{.engine = "e", .level = 8, .blockSize = 4096, .data = data};
  std::string key, got;
  std::vector<char> piece;
  size_t len = 0;
  uint32_t crc = 0;
  bool raw = false;
  ASSERT_FALSE(blocks.load(in, key, piece, len, crc, raw));
  savePiece(*store, blocks, "k", key, "piece", 42, false);
  store->settle(100);
  for (const std::string& d : {root, root + "/contexts", tmp.join("home/.cache")}) {
    struct stat st;
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  const std::vector<std::string> files = filesUnder(root);
  EXPECT_GE(files.size(), 5u);  // an archive, its index and meta, lock, size
  for (const std::string& f : files) {
    struct stat st;
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
}
#endif

TEST(Store, CannotBeOpenedBelowAFile) {
  zvtest::TempDir tmp;
  tmp.write("file", "x");
  Settings below, none;
  below.dir = tmp.join("file/zv");
  EXPECT_FALSE(Store::Open(below).ok());
  EXPECT_FALSE(Store::Open(none).ok());
}

struct BlockFixture {
  zvtest::TempDir tmp;
  std::shared_ptr<Store> store = open(tmp.join("c"));
  std::string data = std::string(8192, 'z');
  archive::BlockInput in{.engine = "e", .level = 8, .blockSize = 8192, .data = data};
  std::string key;

  std::string path(std::string_view ext) const { return tmp.join("c/contexts/ctx" + std::string(ext)); }
  bool raw = false;
  bool load(std::vector<char>& piece, size_t& len, uint32_t& crc) {
    Store::Blocks b(*store);
    return b.load(in, key, piece, len, crc, raw);
  }
  void save(std::string_view piece, uint32_t crc, bool isRaw) {
    Store::Blocks b(*store);
    std::vector<char> unused;
    size_t len = 0;
    uint32_t c = 0;
    bool r = false;
    (void)b.load(in, key, unused, len, c, r);
    savePiece(*store, b, "ctx", key, piece, crc, isRaw);
  }
};

TEST(StoreBlocks, FoundThroughTheIndexAndNotWhenDamaged) {
  BlockFixture f;
  std::vector<char> piece;
  size_t len = 0;
  uint32_t crc = 0;
  ASSERT_FALSE(f.load(piece, len, crc));
  f.save("the compressed piece", 0xdeadbeef, false);
  EXPECT_EQ(f.store->stats().blocksStored, 1u);
  ASSERT_TRUE(f.load(piece, len, crc));
  EXPECT_EQ(std::string(piece.data(), len), "the compressed piece");
  EXPECT_EQ(crc, 0xdeadbeefu);
  EXPECT_FALSE(f.raw);
  // Incompressible: the archive holds it stored, the caller rebuilds it.
  f.save("stored bytes", 7, true);
  len = 99;
  ASSERT_TRUE(f.load(piece, len, crc));
  EXPECT_TRUE(f.raw);
  EXPECT_EQ(crc, 7u);

  auto flip = [](size_t at) {
    return [at](const std::string& p) {
      std::string s = *zvtest::TempDir().read(p);
      s[std::min(at, s.size() - 1)] ^= 1;
      std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
    };
  };
  struct Case {
    const char* name;
    const char* ext;
    std::function<void(const std::string&)> damage;
    bool indexRemoved;
  };
  const Case cases[] = {
      {"a flipped byte in the piece", ".tgz", flip(13), false},
      {"archive truncated", ".tgz", [](const std::string& p) { fs::resize_file(p, 20); }, false},
      {"archive missing", ".tgz", [](const std::string& p) { fs::remove(p); }, false},
      {"a flipped byte in the index", ".idx", flip(40), true},
      {"the index's own sum", ".idx", flip(100000), true},
      {"index truncated", ".idx", [](const std::string& p) { fs::resize_file(p, 30); }, true},
      {"index empty", ".idx", [](const std::string& p) { fs::resize_file(p, 0); }, true},
  };
  for (const Case& c : cases) {
    f.save("the compressed piece", 0xdeadbeef, false);
    ASSERT_TRUE(f.load(piece, len, crc)) << c.name;
    c.damage(f.path(c.ext));
    EXPECT_FALSE(f.load(piece, len, crc)) << c.name;
    EXPECT_EQ(fs::exists(f.path(".idx")), !c.indexRemoved) << c.name;
  }
}

TEST(StoreBlocks, PiecesOfEveryContextInTheCache) {
  BlockFixture f;
  f.save("from ctx", 1, false);
  // Another context's index under another name, saved later: both serve.
  Store::Blocks b(*f.store);
  const std::string other(8192, 'y');
  archive::BlockInput in2 = f.in;
  in2.data = other;
  std::string key2;
  std::vector<char> piece;
  size_t len = 0;
  uint32_t crc = 0;
  bool raw = false;
  ASSERT_FALSE(b.load(in2, key2, piece, len, crc, raw));
  savePiece(*f.store, b, "ctx2", key2, "from ctx2", 2, false);
  Store::Blocks again(*f.store);
  ASSERT_TRUE(again.load(f.in, f.key, piece, len, crc, raw));
  EXPECT_EQ(std::string(piece.data(), len), "from ctx");
  ASSERT_TRUE(again.load(in2, key2, piece, len, crc, raw));
  EXPECT_EQ(std::string(piece.data(), len), "from ctx2");
  EXPECT_EQ(again.found(), 2u);
}

TEST(StoreContexts, FoundWhenIntactAndNotRacy) {
  zvtest::TempDir tmp;
  auto store = open(tmp.join("c"), kDefaultMaxBytes, 2000);
  const std::string digest(64, 'b');
  store->saveContext("key1", "the archive", nullptr, digest, {{"big/", 100}, {"x\ny", 5}});
  EntryMeta old;
  old.mtimeNs = old.ctimeNs = 1999'999'999'999;
  auto hit = store->findContext("key1", {old}, 1 << 20, "");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->memory.view(), "the archive");
  EXPECT_FALSE(hit->file);
  EXPECT_EQ(hit->digest, digest);
  EXPECT_EQ(hit->largest, (std::vector<std::pair<std::string, uint64_t>>{{"big/", 100}, {"x\ny", 5}}));
  EXPECT_FALSE(store->findContext("key2", {old}, 1 << 20, ""));

  EntryMeta racy = old;
  racy.mtimeNs = 2000'000'000'000;
  EXPECT_FALSE(store->findContext("key1", {old, racy}, 1 << 20, ""));
  EXPECT_TRUE(fs::exists(tmp.join("c/contexts/key1.tgz"))) << "a racy entry is not damage";
}

TEST(StoreContexts, LargeArchivesComeAsFiles) {
  zvtest::TempDir tmp;
  auto store = open(tmp.join("c"), kDefaultMaxBytes, 2000);
  const std::string bytes(100000, 'L');
  store->saveContext("big", bytes, nullptr, std::string(64, 'c'), {});
  std::string handed;
  {
    auto hit = store->findContext("big", {}, 1000, tmp.path());
    ASSERT_TRUE(hit);
    ASSERT_TRUE(hit->file);
    EXPECT_TRUE(hit->memory.empty());
    EXPECT_EQ(hit->file->size(), bytes.size());
    EXPECT_EQ(hit->file->view(), bytes);
    handed = hit->file->path();
    EXPECT_TRUE(fs::exists(handed));
    // Where packing puts its large archives, as packing names them.
    EXPECT_EQ(fs::path(handed).parent_path(), fs::path(tmp.path()));
    EXPECT_TRUE(fs::path(handed).filename().string().starts_with("zv-pack-"));
#ifndef _WIN32
    EXPECT_EQ(fs::status(handed).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
#endif
  }
  EXPECT_FALSE(fs::exists(handed)) << "removed with its owner";
  EXPECT_TRUE(fs::exists(tmp.join("c/contexts/big.tgz")));
}

TEST(StoreContexts, DamagedEntriesAreRemoved) {
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const std::string&)> damage;
  };
  auto flip = [](const std::string& p) {
    std::string s = *zvtest::TempDir().read(p);
    s[s.size() / 2] ^= 0x20;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
  };
  auto cut = [](const std::string& p) { fs::resize_file(p, fs::file_size(p) / 2); };
  const Case cases[] = {
      {"archive corrupted", "key.tgz", flip},
      {"archive truncated", "key.tgz", cut},
      {"archive missing", "key.tgz", [](const std::string& p) { fs::remove(p); }},
      {"meta corrupted", "key.meta", flip},
      {"meta truncated", "key.meta", cut},
  };
  for (const Case& c : cases) {
    for (size_t spillAbove : {size_t(1) << 20, size_t(10)}) {
      zvtest::TempDir tmp;
      auto store = open(tmp.join("c"), kDefaultMaxBytes, 2000);
      store->saveContext("key", std::string(5000, 'A') + std::string(5000, 'B'), nullptr,
                         std::string(64, 'd'), {});
      c.damage(tmp.join(std::string("c/contexts/") + c.file));
      EXPECT_FALSE(store->findContext("key", {}, spillAbove, tmp.path())) << c.name;
      EXPECT_FALSE(fs::exists(tmp.join("c/contexts/key.tgz"))) << c.name;
      EXPECT_FALSE(fs::exists(tmp.join("c/contexts/key.meta"))) << c.name;
      for (const auto& e : fs::directory_iterator(tmp.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with("zv-pack-"))
            << c.name << ": no link left behind";
    }
  }
}

TEST(Store, EvictsLeastRecentlyUsedFirst) {
  zvtest::TempDir tmp;
  auto store = open(tmp.join("c"), 25000, 100000);
  for (const char* k : {"a", "b", "c"})
    store->saveContext(k, std::string(10000, *k), nullptr, std::string(64, 'e'), {});
  // a used last, then c, then b.
  int64_t t = 1000;
  for (const char* k : {"b", "c", "a"}) {
    setMtime(tmp.join(std::string("c/contexts/") + k + ".tgz"), t);
    setMtime(tmp.join(std::string("c/contexts/") + k + ".meta"), t++);
  }
  EXPECT_GT(store->size(), 30000u);
  const uint64_t left = store->evict(22500);
  EXPECT_LE(left, 22500u);
  EXPECT_EQ(left, store->size());
  EXPECT_FALSE(fs::exists(tmp.join("c/contexts/b.tgz")));
  EXPECT_TRUE(fs::exists(tmp.join("c/contexts/c.tgz")));
  EXPECT_TRUE(fs::exists(tmp.join("c/contexts/a.tgz")));
}

TEST(Store, EvictionTakesAContextsIndexWithIt) {
  BlockFixture f;
  f.store = open(f.tmp.join("c"), 20000, 100000);
  f.save(std::string(9000, 'p'), 1, false);
  std::vector<char> piece;
  size_t len = 0;
  uint32_t crc = 0;
  ASSERT_TRUE(f.load(piece, len, crc));
  f.store->saveContext("newer", std::string(10000, 'n'), nullptr, std::string(64, 'e'), {});
  for (const char* name : {"ctx.tgz", "ctx.idx", "ctx.meta"})
    setMtime(f.tmp.join(std::string("c/contexts/") + name), 1000);
  // The index alone was used last: the context still goes whole.
  setMtime(f.path(".idx"), 1500);
  for (const char* name : {"newer.tgz", "newer.meta"})
    setMtime(f.tmp.join(std::string("c/contexts/") + name), 2000);
  EXPECT_LE(f.store->evict(15000), 15000u);
  for (const char* ext : {".tgz", ".idx", ".meta"}) EXPECT_FALSE(fs::exists(f.path(ext))) << ext;
  EXPECT_TRUE(fs::exists(f.tmp.join("c/contexts/newer.tgz")));
  EXPECT_FALSE(f.load(piece, len, crc));
}

TEST(Store, SettleKeepsTheBound) {
  zvtest::TempDir tmp;
  auto store = open(tmp.join("c"), 50000, 100000);
  for (int i = 0; i < 10; ++i) {
    const std::string k = "k" + std::to_string(i);
    const uint64_t added =
        store->saveContext(k, std::string(10000, 'a' + i), nullptr, std::string(64, 'e'), {});
    setMtime(tmp.join("c/contexts/" + k + ".tgz"), 1000 + i);
    setMtime(tmp.join("c/contexts/" + k + ".meta"), 1000 + i);
    store->settle(added);
    EXPECT_LE(store->size(), 50000u) << i;
  }
  // The newest survive.
  EXPECT_TRUE(fs::exists(tmp.join("c/contexts/k9.tgz")));
  EXPECT_FALSE(fs::exists(tmp.join("c/contexts/k0.tgz")));
  const std::optional<std::string> count = tmp.read("c/size");
  ASSERT_TRUE(count);
  EXPECT_EQ(std::stoull(*count), store->size());
}

}  // namespace
}  // namespace zv::packcache
