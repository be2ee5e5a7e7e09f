#include "archive/gzip_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include "tests/support/gunzip.h"
#include "tests/support/process.h"
#include "tests/support/sha256.h"

namespace zv::archive {
namespace {

// The data of gz, which must be complete gzip data of exactly one member.
std::string gunzip(std::string_view gz) {
  std::optional<std::string> out = zvtest::GunzipOneMember(gz);
  EXPECT_TRUE(out.has_value()) << "not complete gzip data of one member";
  return out.value_or("");
}

std::string sample(size_t n) {
  std::string s;
  uint32_t x = 7;
  while (s.size() < n) {
    x = x * 1664525 + 1013904223;
    if (x >> 31)
      s += "text that repeats itself " + std::to_string(x % 50) + "\n";
    else
      s.push_back(static_cast<char>(x >> 16));
  }
  s.resize(n);
  return s;
}

// Text runs and noise in turns, so that blocks both shrink and do not.
std::string referenceInput(size_t n) {
  std::string s;
  s.reserve(n);
  uint32_t x = 12345;
  while (s.size() < n) {
    x = x * 1664525 + 1013904223;
    if ((x >> 28) < 9) {
      s += "layer " + std::to_string(x % 977) + " of the reference stream\n";
    } else {
      for (int i = 0; i < 64; ++i) {
        x = x * 1664525 + 1013904223;
        s.push_back(static_cast<char>(x >> 24));
      }
    }
  }
  s.resize(n);
  return s;
}

// Writes data through a writer with options o in pieces of chunk bytes, to memory.
std::string compress(std::string_view data, GzipOptions o, size_t chunk) {
  MemoryOutput mem;
  GzipWriter w(mem, o);
  while (!data.empty()) {
    size_t n = std::min(chunk, data.size());
    EXPECT_TRUE(w.write(data.substr(0, n)).ok());
    data.remove_prefix(n);
  }
  EXPECT_TRUE(w.finish().ok());
  return mem.take().str();
}

std::string compress(std::string_view data, unsigned threads, size_t chunk) {
  GzipOptions o;
  o.blockSize = 32 * 1024;
  o.threads = threads;
  return compress(data, o, chunk);
}

std::string readAll(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr) << path;
  if (!f) return "";
  std::string out;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

// Writes data through a hashing writer with options o into the file path, filling
// space() piece bytes at a time; returns the file's bytes.
std::string hashThroughFile(const std::string& path, std::string_view data, GzipOptions o, size_t piece,
                            std::string* digest) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  {
    FileOutput file(fd, path);
    HashingGzipWriter gz(file, o);
    for (size_t off = 0; off < data.size();) {
      std::span<char> s = gz.space();
      size_t n = std::min({s.size(), piece, data.size() - off});
      std::memcpy(s.data(), data.data() + off, n);
      EXPECT_TRUE(gz.commit(n).ok());
      off += n;
    }
    EXPECT_TRUE(gz.finish().ok());
    *digest = gz.digest();
  }
  ::close(fd);
  return readAll(path);
}

TEST(GzipWriter, RoundTripsAndIgnoresThreadsAndWriteSizes) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{32 * 1024}, size_t{96 * 1024}, size_t{1000003}}) {
    std::string data = sample(n);
    std::string one = compress(data, 1, 4096);
    EXPECT_EQ(gunzip(one), data) << n;
    for (unsigned threads : {2u, 3u, 8u}) {
      EXPECT_EQ(compress(data, threads, 4096), one) << n << " bytes, " << threads << " threads";
      EXPECT_EQ(compress(data, threads, 77777), one) << n << " bytes, " << threads << " threads";
    }
  }
}

// The bytes of both configurations in use: a change here changes the bytes of every
// archive (not the digests of their tar streams) and every pack cache key.
TEST(GzipWriter, ConfigurationsKeepTheirBytes) {
  struct Case {
    const char* name;
    GzipOptions options;
    size_t size;
    size_t gzSize;
    const char* gzSha256;
  } cases[] = {
      {"context, empty", kContextGzip, 0, 20,
       "9ceffb7310338057cfe71a4ae1e2c98d2c485d81cdef906532a801f457a38d64"},
      {"context, small", kContextGzip, 1000, 735,
       "ef7111f34a648b4d4364265dbe4b35e64e470de555ad25efb2b041e07d513f4b"},
      {"context, 3 MiB", kContextGzip, (3 << 20) + 12345, 2049207,
       "46855317b9b9838cd62251c9d74c531bd9b17bb9e7329cc0dc4373e9b7773139"},
      {"image, empty", kImageGzip, 0, 20, "ac73670af3abed54ac6fb4695131f4099be9fbe39d6076c5d0264a6bbdae9d83"},
      {"image, small", kImageGzip, 1000, 735,
       "0e7423a7bbc4aeab10338bedd2df4947fd500adead34b363c65d5b004e91bd0c"},
      {"image, 3 MiB", kImageGzip, (3 << 20) + 12345, 2057756,
       "56563c3dcc16cfb6e7996a7749da888de995a44df4ed003837c1e4d417f04677"},
  };
  zvtest::TempDir dir;
  for (const Case& c : cases) {
    std::string data = referenceInput(c.size);
    for (unsigned threads : {1u, 4u}) {
      GzipOptions o = c.options;
      o.threads = threads;
      std::string mem = compress(data, o, 100000);
      EXPECT_EQ(mem.size(), c.gzSize) << c.name << ", " << threads << " threads";
      EXPECT_EQ(zvtest::Sha256Hex(mem), c.gzSha256) << c.name << ", " << threads << " threads";
      EXPECT_EQ(gunzip(mem), data) << c.name;
      std::string digest;
      std::string file = hashThroughFile(dir.join("out.gz"), data, o, 65536, &digest);
      EXPECT_EQ(zvtest::Sha256Hex(file), c.gzSha256) << c.name << " to a file, " << threads << " threads";
      EXPECT_EQ(digest, zvtest::Sha256Hex(data)) << c.name;
    }
  }
}

TEST(GzipWriter, HeaderCarriesNoNameNoTimeAndUnknownOs) {
  struct Case {
    int level;
    char extraFlags;
  } cases[] = {{9, '\x02'}, {6, '\x00'}, {1, '\x04'}};
  for (const Case& c : cases) {
    GzipOptions o;
    o.level = c.level;
    o.threads = 4;
    std::string gz = compress("abc", o, 10);
    ASSERT_GE(gz.size(), 18u);
    EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8) + c.extraFlags + '\xff')
        << "level " << c.level;
    EXPECT_EQ(gunzip(gz), "abc");
  }
}

TEST(GzipWriter, SpaceAndCommitFillInPlace) {
  GzipOptions o;
  o.blockSize = 32 * 1024;
  o.threads = 2;
  MemoryOutput mem;
  GzipWriter w(mem, o);
  std::string data = sample(200000);
  size_t pos = 0;
  while (pos < data.size()) {
    std::span<char> s = w.space();
    ASSERT_FALSE(s.empty());
    size_t n = std::min(s.size(), data.size() - pos);
    std::memcpy(s.data(), data.data() + pos, n);
    ASSERT_TRUE(w.commit(n).ok());
    pos += n;
  }
  ASSERT_TRUE(w.finish().ok());
  EXPECT_EQ(gunzip(mem.take().view()), data);
  EXPECT_FALSE(w.finish().ok());
}

TEST(GzipWriter, AbandonedWriterStopsItsThreads) {
  GzipOptions o;
  o.blockSize = 32 * 1024;
  o.threads = 4;
  MemoryOutput mem;
  auto w = std::make_unique<GzipWriter>(mem, o);
  ASSERT_TRUE(w->write(sample(500000)).ok());
  w.reset();  // must join without finishing
}

TEST(GzipWriter, ObserverSeesEveryByteInOrder) {
  std::string data = sample(700001);
  for (unsigned threads : {1u, 4u}) {
    std::string seen;
    GzipOptions o;
    o.blockSize = 32 * 1024;
    o.threads = threads;
    MemoryOutput mem;
    {
      GzipWriter w(mem, o, [&](std::string_view block) { seen.append(block); });
      ASSERT_TRUE(w.write(data).ok());
      ASSERT_TRUE(w.finish().ok());
      EXPECT_EQ(seen, data) << threads << " threads";  // complete once finish() returned
    }
    EXPECT_EQ(gunzip(mem.take().view()), data);
  }
}

struct GzCase {
  std::string name;
  size_t size;
  size_t piece;
};

class HashingGzipFileTest : public testing::TestWithParam<GzCase> {};

TEST_P(HashingGzipFileTest, RoundTripsAcrossBlocks) {
  const GzCase& c = GetParam();
  std::mt19937 rng(7);
  std::string data(c.size, '\0');
  // Half compressible text, half noise, so blocks both shrink and do not.
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = (i / 4096) % 2 ? static_cast<char>(rng()) : "layer "[i % 6];
  zvtest::TempDir dir;
  std::string digest;
  std::string gz = hashThroughFile(dir.join("out.gz"), data, kImageGzip, c.piece, &digest);
  auto back = zvtest::Gunzip(gz);
  ASSERT_TRUE(back.has_value()) << "not valid gzip";
  EXPECT_EQ(*back, data);
  EXPECT_EQ(digest, zvtest::Sha256Hex(data));
  EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  // The same input in other pieces gives the same bytes.
  std::string again;
  EXPECT_EQ(hashThroughFile(dir.join("again.gz"), data, kImageGzip, c.piece * 3 + 1, &again), gz);
}

INSTANTIATE_TEST_SUITE_P(Cases, HashingGzipFileTest,
                         testing::Values(GzCase{"Empty", 0, 100}, GzCase{"Small", 1000, 7},
                                         GzCase{"OneBlock", 1 << 20, 65536},
                                         GzCase{"ManyBlocks", (13 << 20) + 12345, 1 << 20}),
                         [](const auto& info) { return info.param.name; });

TEST(HashingGzipFileTest, WriteFailureIsReported) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FileOutput file(fd, "/dev/full");
  HashingGzipWriter gz(file, kImageGzip);
  base::Status st = gz.commit(0);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "write /dev/full: no space left on device");
  ::close(fd);
}

// Random bytes from a fixed seed.
std::string noise(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

// libdeflate's own size of data at level 8 in 1 MiB blocks, without the noise test:
// the size storing noise must stay near.
size_t fullSearchSize(std::string_view data) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(8);
  std::string out(libdeflate_deflate_compress_bound(c, 1 << 20), '\0');
  size_t n = 0;
  for (size_t off = 0; off < data.size(); off += 1 << 20)
    n += libdeflate_deflate_compress(c, data.data() + off, std::min<size_t>(1 << 20, data.size() - off),
                                     out.data(), out.size());
  libdeflate_free_compressor(c);
  return n;
}

// Blocks that would not shrink go out stored, noise with runs with runs only; ones
// that look uniform but repeat, and mixed ones, get the full search. Either way the member round-trips, does
// not depend on the thread count, and stays within 0.2% of the full search's size (each deflated run between
// stored ones pays for its own code tables).
TEST(GzipWriter, BlocksThatDoNotShrinkAreStoredAndTheRestCompressed) {
  struct Case {
    const char* name;
    std::string data;
    enum { kNoGain, kShrinks, kEither } expect;
  } cases[] = {
      {"random", noise(3 << 20, 1), Case::kNoGain},
      {"random, not a whole block", noise((1 << 20) + 777, 2), Case::kNoGain},
      {"random with runs of zeros, as tar headers leave",
       [] {
         std::string s;
         for (uint64_t i = 0; s.size() < (2u << 20); ++i) s += noise(30000, 10 + i) + std::string(400, '\0');
         return s;
       }(),
       Case::kEither},
      {"random 4 KiB repeated",
       [] {
         std::string one = noise(4096, 3), s;
         while (s.size() < (1u << 20)) s += one;
         return s;
       }(),
       Case::kShrinks},
      {"random 12 KiB repeated",
       [] {
         std::string one = noise(12288, 5), s;
         while (s.size() < (1u << 20)) s += one;
         return s;
       }(),
       Case::kShrinks},
      {"text and noise", referenceInput(1 << 20), Case::kShrinks},
      {"random then text", noise(512 << 10, 4) + sample(512 << 10), Case::kShrinks},
  };
  for (const Case& c : cases) {
    GzipOptions single = kContextGzip;
    single.threads = 1;
    const std::string one = compress(c.data, single, 100000);
    EXPECT_EQ(gunzip(one), c.data) << c.name;
    GzipOptions many = kContextGzip;
    many.threads = 4;
    EXPECT_EQ(compress(c.data, many, 65536), one) << c.name;
    const size_t ref = fullSearchSize(c.data) + 20;  // gzip header, final block, trailer
    EXPECT_LE(double(one.size()), double(ref) * 1.002 + 64) << c.name;
    if (c.expect == Case::kShrinks) {
      EXPECT_LT(one.size(), c.data.size() * 9 / 10) << c.name;
    }
    if (c.expect == Case::kNoGain) {
      EXPECT_GE(one.size(), c.data.size()) << c.name;
    }
  }
}

// A context of one short block gets the densest level; from two blocks, or one
// of 128 KiB, the context level. Either way the thread count changes nothing.
TEST(GzipWriter, TinyMembersGetTheTinyLevel) {
  GzipOptions densest = kContextGzip, plain = kContextGzip;
  densest.level = 12;
  densest.tinyLevel = plain.tinyLevel = 0;
  for (size_t n : {size_t{1}, size_t{10'000}, size_t{128 * 1024 - 1}}) {
    const std::string data = sample(n);
    for (unsigned threads : {1u, 4u}) {
      GzipOptions o = kContextGzip;
      o.threads = threads;
      EXPECT_EQ(compress(data, o, 4096), compress(data, densest, 4096)) << n;
    }
  }
  const std::string one = sample(128 * 1024), two = sample(1500 * 1024);
  EXPECT_EQ(compress(one, kContextGzip, 4096), compress(one, plain, 4096));
  EXPECT_EQ(compress(two, kContextGzip, 4096), compress(two, plain, 4096));
  EXPECT_NE(compress(sample(10'000), kContextGzip, 4096), compress(sample(10'000), plain, 4096))
      << "level 12 gives other bytes here";
}

// A store in memory, keyed by the whole input; counts what it served.
class MapStore final : public BlockStore {
 public:
  bool load(const BlockInput& in, std::string& key, std::vector<char>& piece, size_t& len, uint32_t& crc,
            bool& raw) override {
    key = fmt::format("{}|{}|{}|", in.engine, in.level, in.blockSize);
    key += in.data;
    std::lock_guard l(mu_);
    auto it = pieces_.find(key);
    if (it == pieces_.end()) return false;
    raw = it->second.raw;
    crc = it->second.crc;
    if (!raw) {
      piece.assign(it->second.bytes.begin(), it->second.bytes.end());
      len = piece.size();
    }
    ++found;
    if (raw) ++foundRaw;
    return true;
  }
  void placed(const PlacedBlock& b) override {
    if (b.offset == 10) next = 10;  // a member begins
    EXPECT_EQ(b.offset, next) << "in order, each after the one before";
    EXPECT_EQ(b.pieceCrc, b.raw ? 0u
                                : crc32(0, reinterpret_cast<const Bytef*>(b.piece.data()),
                                        static_cast<uInt>(b.piece.size())));
    next = b.offset + b.piece.size();
    if (b.found) return;
    std::lock_guard l(mu_);
    pieces_[std::string(b.key)] = {b.raw ? std::string() : std::string(b.piece), b.crc, b.raw};
    ++saved;
  }
  uint64_t next = 10;
  std::atomic<int> found{0}, foundRaw{0}, saved{0};

 private:
  struct Piece {
    std::string bytes;
    uint32_t crc;
    bool raw;
  };
  std::mutex mu_;
  std::map<std::string, Piece> pieces_;
};

std::string compressWith(std::string_view data, GzipOptions o, BlockStore* store) {
  MemoryOutput mem;
  GzipWriter w(mem, o, {}, store);
  EXPECT_TRUE(w.write(data).ok());
  EXPECT_TRUE(w.finish().ok());
  return mem.take().str();
}

// Pieces from a store give the bytes compression gives, noise blocks rebuilt from
// their data included; a changed block is compressed again.
TEST(GzipWriter, BlockStoreChangesNoByte) {
  const std::string data = referenceInput(600 << 10) + noise(300 << 10, 9) + sample(300 << 10);
  for (unsigned threads : {1u, 4u}) {
    GzipOptions o = kContextGzip;
    o.blockSize = 128 << 10;
    o.entryCut = 0;
    o.threads = threads;
    const std::string want = compress(data, o, 1 << 20);
    MapStore store;
    EXPECT_EQ(compressWith(data, o, &store), want) << threads;
    EXPECT_EQ(store.found, 0) << threads;
    EXPECT_EQ(compressWith(data, o, &store), want) << threads;
    EXPECT_EQ(store.found, 10) << threads << ": every block";
    EXPECT_GE(store.foundRaw, 2) << threads << ": the noise blocks";
    std::string changed = data;
    changed[500 << 10] ^= 1;
    const int before = store.found;
    EXPECT_EQ(compressWith(changed, o, &store), compress(changed, o, 1 << 20)) << threads;
    EXPECT_EQ(store.found - before, 9) << threads << ": all but the changed block";
  }
}

// A tar stream of files through a writer with options o, gunzipped to check it.
std::string tarGz(const std::vector<std::string>& files, GzipOptions o, BlockStore* store) {
  MemoryOutput mem;
  GzipWriter w(mem, o, {}, store);
  TarWriter tw(w);
  for (size_t i = 0; i < files.size(); ++i) {
    TarHeader h;
    h.name = fmt::format("f{:03}", i);
    h.mode = 0644;
    h.size = files[i].size();
    EXPECT_TRUE(tw.writeHeader(h).ok());
    EXPECT_TRUE(tw.writeContent(files[i], h.name).ok());
  }
  EXPECT_TRUE(tw.close().ok());
  EXPECT_TRUE(w.finish().ok());
  return mem.take().str();
}

// Cut at entries, a changed entry leaves the blocks of the entries after it as
// they were, whatever its new size; with fixed cuts a grown one shifts them all.
TEST(GzipWriter, EntryCutsKeepTheBlocksAfterAChange) {
  struct Case {
    const char* name;
    size_t entryCut;
    long grow;
    int atMostNew;  // blocks compressed again; -1: more than half of them
  };
  const Case cases[] = {
      {"same size", kContextGzip.entryCut, 0, 3},
      {"grown by 1 KiB", kContextGzip.entryCut, 1024, 3},
      {"shrunk by 5000 bytes", kContextGzip.entryCut, -5000, 3},
      {"grown, fixed cuts", 0, 1024, -1},
  };
  std::vector<std::string> files;
  for (int i = 0; i < 60; ++i) {
    const size_t n = 5000 + static_cast<size_t>(i * 7919) % 90000;
    files.push_back(i % 3 ? sample(n + 1000).substr(1000) : noise(n, static_cast<uint32_t>(i)));
  }
  files[20] = sample(300 << 10);  // a large one, cut from its own start
  for (const Case& c : cases) {
    for (unsigned threads : {1u, 4u}) {
      GzipOptions o = kContextGzip;
      o.entryCut = c.entryCut;
      o.threads = threads;
      MapStore store;
      const std::string first = tarGz(files, o, &store);
      EXPECT_EQ(gunzip(first).size() % 512, 0u) << c.name;
      std::vector<std::string> changed = files;
      std::string& f = changed[10];
      f = c.grow >= 0 ? sample(f.size() + static_cast<size_t>(c.grow) + 77).substr(77)
                      : f.substr(0, f.size() - static_cast<size_t>(-c.grow));
      const int savedBefore = store.saved;
      const std::string second = tarGz(changed, o, &store);
      EXPECT_EQ(second, tarGz(changed, o, nullptr)) << c.name << ": the store changes no byte";
      const int blocks = store.found + (store.saved - savedBefore);
      const int fresh = store.saved - savedBefore;
      if (c.atMostNew >= 0)
        EXPECT_LE(fresh, c.atMostNew) << c.name << " " << threads << ": of " << blocks;
      else
        EXPECT_GT(fresh * 2, blocks) << c.name << " " << threads;
    }
  }
}

}  // namespace
}  // namespace zv::archive
