// Packing through the on-disk cache: every archive must equal a pack without it.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bundle/pack.h"
#include "packcache/store.h"
#include "tests/support/process.h"

namespace zv::bundle {
namespace {

namespace fs = std::filesystem;

int64_t wallSec() {
  struct timespec t;
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t.tv_sec;
}

// Word-like text, so that blocks compress and back-references cross them.
std::string text(size_t bytes, uint32_t seed) {
  static const char* kWords[] = {"alpha", "build", "context", "deploy", "service", "zv",    "tar",
                                 "gzip",  "block", "layer",   "image",  "node",    "module"};
  std::string out;
  uint32_t x = seed * 2654435761u + 1;
  while (out.size() < bytes) {
    x = x * 1103515245u + 12345u;
    out += kWords[(x >> 16) % 13];
    out += (x & 7) == 0 ? '\n' : ' ';
  }
  out.resize(bytes);
  return out;
}

void setTimes(const std::string& path, int64_t sec) {
  const struct timespec t[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct Fixture {
  zvtest::TempDir tmp;
  std::string ctx = tmp.mkdir("ctx");
  std::shared_ptr<std::atomic<int64_t>> clock = std::make_shared<std::atomic<int64_t>>(wallSec() + 100);
  std::shared_ptr<packcache::Store> store = openStore(tmp.join("cache"));

  std::shared_ptr<packcache::Store> openStore(const std::string& dir,
                                              uint64_t max = packcache::kDefaultMaxBytes) {
    packcache::Settings s;
    s.dir = dir;
    s.maxBytes = max;
    s.now = [c = clock] { return c->load(); };
    auto st = packcache::Store::Open(std::move(s));
    EXPECT_TRUE(st.ok());
    return *st;
  }

  std::string write(const std::string& rel, const std::string& content, int mode = 0644) {
    std::string p = tmp.write("ctx/" + rel, content, mode);
    setTimes(p, 1'700'000'000);
    return p;
  }

  void smallTree() {
    write("Dockerfile", "FROM alpine\nCOPY . /app\n");
    write("app/main.py", text(20000, 1));
    write("app/util.py", text(3000, 2));
    write("README.md", text(500, 3));
    ASSERT_EQ(::symlink("app/main.py", (ctx + "/main").c_str()), 0);
  }

  PackOptions cached(size_t spillAbove = archive::kSpillAbove) const {
    PackOptions o;
    o.cache = store;
    o.spillAbove = spillAbove;
    o.tempDir = tmp.path();
    return o;
  }

  PackedContext pack(const PackOptions& o) const {
    auto r = packContext(base::Context::Background(), ctx, {}, o);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::move(*r) : PackedContext{};
  }

  PackedContext packWithout() const {
    PackOptions o;
    o.noCache = true;
    o.tempDir = tmp.path();
    return pack(o);
  }

  // Packs through the cache and checks the result against a pack without it.
  PackedContext packAndCompare(const PackOptions& o, const std::string& what) const {
    PackedContext with = pack(o);
    PackedContext without = packWithout();
    EXPECT_TRUE(with.archive == without.archive) << what;
    EXPECT_EQ(with.digest, without.digest) << what;
    EXPECT_EQ(with.largest, without.largest) << what;
    return with;
  }
};

TEST(CachedPack, UnchangedContextComesFromTheCache) {
  Fixture f;
  f.smallTree();
  PackedContext first = f.packAndCompare(f.cached(), "first");
  EXPECT_EQ(f.store->stats().contextsStored, 1u);
  EXPECT_EQ(f.store->stats().contextsFound, 0u);
  PackedContext again = f.packAndCompare(f.cached(), "again");
  EXPECT_EQ(f.store->stats().contextsFound, 1u);
  EXPECT_TRUE(again.archive == first.archive);
  EXPECT_FALSE(again.archive.inFile());
  // A cancelled pack gives way even when the archive is at hand.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto cut = packContext(ctx, f.ctx, {}, f.cached());
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(base::is(cut.error(), base::Canceled)) << cut.error().message();
}

TEST(CachedPack, ChangesAreNotServedFromTheCache) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> change;
  };
  const Case cases[] = {
      {"touched file", [](Fixture& f) { setTimes(f.ctx + "/app/util.py", 1'700'000'100); }},
      {"changed mode", [](Fixture& f) { ASSERT_EQ(::chmod((f.ctx + "/app/util.py").c_str(), 0755), 0); }},
      {"renamed file",
       [](Fixture& f) {
         ASSERT_EQ(::rename((f.ctx + "/README.md").c_str(), (f.ctx + "/README").c_str()), 0);
       }},
      {"new file", [](Fixture& f) { f.write("app/new.py", "x = 1\n"); }},
      {"removed file", [](Fixture& f) { fs::remove(f.ctx + "/README.md"); }},
      {"changed .dockerignore",
       [](Fixture& f) {
         // It leaves itself out and the same paths in: only its bytes changed.
         f.write(".dockerignore", "*.tmp\n.dockerignore\n");
       }},
      {"same size, same mtime",
       [](Fixture& f) {
         std::string c = text(3000, 2);
         c[1000] ^= 1;
         f.write("app/util.py", c);
       }},
      {"changed link target",
       [](Fixture& f) {
         fs::remove(f.ctx + "/main");
         ASSERT_EQ(::symlink("app/util.py", (f.ctx + "/main").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.smallTree();
    f.write(".dockerignore", "*.log\n.dockerignore\n");
    const PackedContext before = f.packAndCompare(f.cached(), c.name);
    c.change(f);
    const PackedContext after = f.packAndCompare(f.cached(), c.name);
    EXPECT_EQ(f.store->stats().contextsFound, 0u) << c.name;
    // And the new state is a hit the next time.
    f.packAndCompare(f.cached(), c.name);
    EXPECT_EQ(f.store->stats().contextsFound, 1u) << c.name;
  }
}

TEST(CachedPack, RacyMtimeIsReadAgain) {
  Fixture f;
  f.smallTree();
  // Changed within the second the entry is written: its metadata may hide a
  // change made just after it was read.
  setTimes(f.ctx + "/app/main.py", f.clock->load());
  f.packAndCompare(f.cached(), "first");
  f.packAndCompare(f.cached(), "racy");
  EXPECT_EQ(f.store->stats().contextsFound, 0u);
  EXPECT_GT(f.store->stats().blocksFound, 0u) << "the blocks still come from the cache";
  // Written again later, the entry is trusted.
  *f.clock += 5;
  f.packAndCompare(f.cached(), "stored later");
  f.packAndCompare(f.cached(), "hit");
  EXPECT_EQ(f.store->stats().contextsFound, 1u);
}

TEST(CachedPack, LargeArchiveIsHandedOverAsAFile) {
  Fixture f;
  f.smallTree();
  const PackedContext first = f.packAndCompare(f.cached(1024), "first");
  EXPECT_TRUE(first.archive.inFile());
  std::string path;
  {
    const PackedContext hit = f.packAndCompare(f.cached(1024), "hit");
    EXPECT_EQ(f.store->stats().contextsFound, 1u);
    ASSERT_TRUE(hit.archive.inFile());
    path = hit.archive.filePath();
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(f.tmp.path()));
    EXPECT_TRUE(hit.archive == first.archive);
  }
  EXPECT_FALSE(fs::exists(path)) << "removed with the last copy";
}

TEST(CachedPack, DamagedEntriesArePackedAgain) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
  };
  const Case cases[] = {
      {"corrupted",
       [](const std::string& p) {
         std::fstream io(p, std::ios::in | std::ios::out | std::ios::binary);
         io.seekp(20);
         io.put('\x55');
       }},
      {"truncated", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 40), 0); }},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.smallTree();
    f.packAndCompare(f.cached(), c.name);
    // The pieces are read from the archive too.
    for (const auto& e : fs::directory_iterator(f.tmp.join("cache/contexts")))
      if (e.path().extension() == ".tgz") c.damage(e.path().string());
    f.packAndCompare(f.cached(), c.name);
    EXPECT_EQ(f.store->stats().contextsFound, 0u) << c.name;
    EXPECT_EQ(f.store->stats().blocksFound, 0u) << c.name;
    // Stored afresh.
    f.packAndCompare(f.cached(), c.name);
    EXPECT_EQ(f.store->stats().contextsFound, 1u) << c.name;
  }
}

TEST(CachedPack, ConcurrentPacksAgree) {
  Fixture f;
  for (int i = 0; i < 40; ++i) f.write("src/f" + std::to_string(i), text(8000 + i * 300, i));
  f.write("Dockerfile", "FROM scratch\n");
  const PackedContext want = f.packWithout();
  constexpr int kPackers = 6;
  std::vector<PackedContext> got(kPackers);
  {
    std::vector<std::jthread> packers;
    for (int i = 0; i < kPackers; ++i) {
      // Half share one store, half open their own as other processes would.
      std::shared_ptr<packcache::Store> store = i % 2 ? f.store : f.openStore(f.tmp.join("cache"));
      packers.emplace_back([&f, &got, i, store] {
        PackOptions o = f.cached();
        o.cache = store;
        got[static_cast<size_t>(i)] = f.pack(o);
      });
    }
  }
  for (const PackedContext& p : got) {
    EXPECT_TRUE(p.archive == want.archive);
    EXPECT_EQ(p.digest, want.digest);
  }
  const PackedContext hit = f.packAndCompare(f.cached(), "after");
  EXPECT_GE(f.store->stats().contextsFound, 1u);
  for (const auto& e : fs::recursive_directory_iterator(f.tmp.join("cache")))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-")) << e.path();
  const std::optional<std::string> count = f.tmp.read("cache/size");
  ASSERT_TRUE(count);
  EXPECT_GE(std::stoull(*count), f.store->size()) << "the count errs upwards only";
}

TEST(CachedPack, OneChangedFileRecompressesOnlyItsBlocks) {
  struct Case {
    const char* name;
    size_t grow;
  };
  const Case cases[] = {{"same size", 0}, {"grown by 1 KiB", 1024}};
  for (const Case& c : cases) {
    Fixture f;
    f.write("Dockerfile", "FROM scratch\n");
    for (int i = 0; i < 16; ++i) f.write("data/f" + std::to_string(10 + i), text(200 * 1024, i));
    f.packAndCompare(f.cached(), c.name);
    const uint64_t stored = f.store->stats().blocksStored;
    std::string changed = text(200 * 1024 + c.grow, 99);
    f.write("data/f20", changed);
    f.packAndCompare(f.cached(), c.name);
    const packcache::Store::Stats s = f.store->stats();
    EXPECT_EQ(s.contextsFound, 0u) << c.name;
    // Blocks are cut at entries: the ones before the changed file and, grown or
    // not, the ones after it come from the cache.
    EXPECT_GT(s.blocksStored, stored) << c.name;
    EXPECT_LE(s.blocksStored - stored, 4u) << c.name << ": only the changed blocks";
    EXPECT_GE(s.blocksFound + 4, stored) << c.name << ": every other block";
  }
}

// The headers come from the lstat the cache key was made from: every kind of
// entry packs as it does without the cache, and a failure reads the same.
TEST(CachedPack, HeadersFromTheKeysLstat) {
  Fixture f;
  f.smallTree();
  f.write("bin/run", "#!/bin/sh\n", 04755);
  f.tmp.mkdir("ctx/empty");
  ASSERT_EQ(::mkfifo((f.ctx + "/pipe").c_str(), 0640), 0);
  ASSERT_EQ(::symlink("../nowhere", (f.ctx + "/bin/dangling").c_str()), 0);
  f.packAndCompare(f.cached(), "kinds");
  f.packAndCompare(f.cached(), "kinds, again");
  EXPECT_EQ(f.store->stats().contextsFound, 1u);

  const std::string sock = f.ctx + "/sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto with = packContext(base::Context::Background(), f.ctx, {}, f.cached());
  PackOptions off;
  off.noCache = true;
  auto without = packContext(base::Context::Background(), f.ctx, {}, off);
  ::close(fd);
  ASSERT_FALSE(with.ok());
  ASSERT_FALSE(without.ok());
  EXPECT_EQ(with.error().message(), without.error().message());
  EXPECT_EQ(with.error().message(), "tar: sockets not supported: " + sock);
}

TEST(CachedPack, EnvironmentSwitchesItOff) {
  zvtest::TempDir tmp;
  tmp.write("ctx/Dockerfile", "FROM scratch\n");
  {
    zvtest::ScopedEnv off("ZV_CACHE", "off"), home("ZV_CACHE_HOME", tmp.join("off"));
    ASSERT_TRUE(packContext(base::Context::Background(), tmp.join("ctx")).ok());
    EXPECT_FALSE(fs::exists(tmp.join("off")));
  }
  {
    zvtest::ScopedEnv on("ZV_CACHE", std::nullopt), home("ZV_CACHE_HOME", tmp.join("on"));
    ASSERT_TRUE(packContext(base::Context::Background(), tmp.join("ctx")).ok());
    EXPECT_TRUE(fs::exists(tmp.join("on/contexts")));
  }
  {
    // A cache that cannot be made does not fail the pack.
    tmp.write("file", "x");
    zvtest::ScopedEnv on("ZV_CACHE", std::nullopt), home("ZV_CACHE_HOME", tmp.join("file/zv"));
    auto r = packContext(base::Context::Background(), tmp.join("ctx"));
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  {
    PackOptions o;
    o.noCache = true;
    zvtest::ScopedEnv home("ZV_CACHE_HOME", tmp.join("unused"));
    ASSERT_TRUE(packContext(base::Context::Background(), tmp.join("ctx"), o).ok());
    EXPECT_FALSE(fs::exists(tmp.join("unused")));
  }
}

TEST(CachedPack, StaysWithinItsBound) {
  Fixture f;
  f.store = f.openStore(f.tmp.join("small"), 96 * 1024);
  for (int round = 0; round < 4; ++round) {
    f.write("Dockerfile", "FROM scratch\n");
    f.write("data/blob", text(150 * 1024, static_cast<uint32_t>(round)));
    f.packAndCompare(f.cached(), "bounded");
    EXPECT_LE(f.store->size(), 96u * 1024) << round;
  }
}

TEST(CachedPack, DebugLineNamesTheHit) {
  Fixture f;
  f.smallTree();
  f.pack(f.cached());
  zvtest::ScopedEnv debug("ZV_DEBUG", "1");
  const std::string log = f.tmp.join("stderr");
  const int saved = ::dup(2);
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 2);
  f.pack(f.cached());
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fd);
  const std::string out = f.tmp.read(log).value_or("");
  EXPECT_NE(out.find("zv: debug: pack cache: \"" + f.ctx + "\": archive from the cache"), std::string::npos)
      << out;
}

}  // namespace
}  // namespace zv::bundle
