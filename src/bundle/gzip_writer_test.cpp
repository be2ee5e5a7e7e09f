#include "bundle/gzip_writer.h"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <zlib.h>

#include "tests/support/gunzip.h"

namespace zv::bundle {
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

std::string compress(std::string_view data, unsigned threads, size_t chunk) {
  GzipOptions o;
  o.blockSize = 32 * 1024;
  o.threads = threads;
  GzipWriter w(o);
  while (!data.empty()) {
    size_t n = std::min(chunk, data.size());
    EXPECT_TRUE(w.write(data.substr(0, n)).ok());
    data.remove_prefix(n);
  }
  auto r = w.finish();
  EXPECT_TRUE(r.ok());
  return r.ok() ? r->str() : std::string();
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

TEST(GzipWriter, HeaderCarriesNoNameNoTimeAndUnknownOs) {
  std::string gz = compress("abc", 4, 10);
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10));
}

TEST(GzipWriter, SpaceAndCommitFillInPlace) {
  GzipOptions o;
  o.blockSize = 32 * 1024;
  o.threads = 2;
  GzipWriter w(o);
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
  EXPECT_EQ(w.totalIn(), data.size());
  auto r = w.finish();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(gunzip(r->view()), data);
  EXPECT_FALSE(w.finish().ok());
}

TEST(GzipWriter, AbandonedWriterStopsItsThreads) {
  GzipOptions o;
  o.blockSize = 32 * 1024;
  o.threads = 4;
  auto w = std::make_unique<GzipWriter>(o);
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
    std::string gz;
    {
      GzipWriter w(o, [&](std::string_view block) { seen.append(block); });
      ASSERT_TRUE(w.write(data).ok());
      auto r = w.finish();
      ASSERT_TRUE(r.ok());
      gz = r->str();
      EXPECT_EQ(seen, data) << threads << " threads";  // complete once finish() returned
    }
    EXPECT_EQ(gunzip(gz), data);
  }
}

TEST(ByteBuffer, AppendsCopiesAndMoves) {
  ByteBuffer b;
  EXPECT_TRUE(b.empty());
  std::string big(3 << 20, 'x');
  b.append("ab");
  b.append(big);
  ByteBuffer c = b;
  ByteBuffer d = std::move(b);
  EXPECT_EQ(c, d);
  EXPECT_EQ(d.size(), big.size() + 2);
  EXPECT_EQ(d.view().substr(0, 3), "abx");
  d.shrinkToFit();
  EXPECT_EQ(d.view(), c.view());
}

}  // namespace
}  // namespace zv::bundle
