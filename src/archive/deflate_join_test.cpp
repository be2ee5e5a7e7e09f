#include "archive/deflate_join.h"

#include <libdeflate.h>
#include <zlib.h>

#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zv::archive {
namespace {

// The whole of a raw deflate stream inflated by zlib, or nothing when zlib does not
// reach its end exactly at the last byte.
std::optional<std::string> inflateRaw(std::string_view s) {
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  zs.avail_in = static_cast<uInt>(s.size());
  std::string out;
  char buf[1 << 15];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!whole) return std::nullopt;
  return out;
}

// The end of a raw deflate stream's final block in bits as zlib sees it: inflate
// stops after each block's end-of-block code with Z_BLOCK (at the very end it would
// already have skipped to the byte boundary).
uint64_t zlibEndBit(std::string_view s) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  zs.avail_in = static_cast<uInt>(s.size());
  std::vector<char> buf(1 << 16);
  uint64_t end = 0;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    const int rc = inflate(&zs, Z_BLOCK);
    if ((zs.data_type & 0xc0) == 0xc0) {  // after the final block's end-of-block code
      end = uint64_t(zs.total_in) * 8 - (zs.data_type & 7);
      break;
    }
    if (rc != Z_OK) {
      ADD_FAILURE() << "inflate: " << rc;
      break;
    }
  }
  inflateEnd(&zs);
  return end;
}

std::string withLibdeflate(std::string_view data, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  std::string out(libdeflate_deflate_compress_bound(c, data.size()), '\0');
  out.resize(libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

std::string withZlib(std::string_view data, int level, int strategy) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

std::string text(size_t n, uint32_t seed) {
  static const char* words[] = {"packing", "context", "deploy", "the", "of", "revision", "layer", "zv"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    s += words[rng() % 8];
    s += rng() % 9 ? ' ' : '\n';
  }
  s.resize(n);
  return s;
}

std::string noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::vector<std::string> inputs() {
  return {"",
          "a",
          text(10'000, 1),
          text(400'000, 2),  // several blocks from either encoder
          noise(5'000, 3),
          noise(200'000, 4),  // stored blocks
          std::string(100'000, '\0'),
          text(50'000, 5) + noise(70'000, 6) + text(50'000, 7)};
}

struct Encoder {
  std::string name;
  std::function<std::string(std::string_view)> run;
};

std::vector<Encoder> encoders() {
  std::vector<Encoder> e;
  for (int level : {0, 1, 6, 8, 12})
    e.push_back({"libdeflate " + std::to_string(level),
                 [level](std::string_view d) { return withLibdeflate(d, level); }});
  for (auto [level, strategy, name] : {std::tuple{0, Z_DEFAULT_STRATEGY, "zlib stored"},
                                       {1, Z_DEFAULT_STRATEGY, "zlib 1"},
                                       {9, Z_DEFAULT_STRATEGY, "zlib 9"},
                                       {9, Z_FIXED, "zlib fixed codes"},
                                       {9, Z_HUFFMAN_ONLY, "zlib Huffman only"},
                                       {9, Z_RLE, "zlib RLE"}})
    e.push_back({name, [level, strategy](std::string_view d) { return withZlib(d, level, strategy); }});
  return e;
}

std::string joinable(std::string stream) {
  std::vector<char> buf(stream.begin(), stream.end());
  buf.insert(buf.begin(), {'x', 'y'});  // pieces sit after other bytes in a buffer
  size_t len = stream.size();
  const base::Status st = MakeJoinable(buf, 2, len);
  EXPECT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(std::string(buf.data(), 2), "xy");
  return std::string(buf.data() + 2, len);
}

TEST(DeflateJoin, TheWalkEndsWhereZlibEnds) {
  std::set<uint64_t> bitsUsed;
  for (const Encoder& e : encoders())
    for (const std::string& in : inputs()) {
      const std::string s = e.run(in);
      const auto end = FindDeflateEnd(s);
      ASSERT_TRUE(end.ok()) << e.name << ", " << in.size() << " bytes: " << end.error().message();
      EXPECT_EQ(end->endBit, zlibEndBit(s)) << e.name << ", " << in.size() << " bytes";
      EXPECT_LT(end->finalBlockBit, end->endBit);
      bitsUsed.insert(end->endBit % 8);
    }
  // Fixed-code streams of every length from 1 to 40 bytes end at every bit offset.
  for (size_t n = 1; n <= 40; ++n) {
    const std::string s = withZlib(text(n, static_cast<uint32_t>(n)), 9, Z_FIXED);
    const auto end = FindDeflateEnd(s);
    ASSERT_TRUE(end.ok()) << n;
    EXPECT_EQ(end->endBit, zlibEndBit(s)) << n;
    bitsUsed.insert(end->endBit % 8);
  }
  EXPECT_EQ(bitsUsed.size(), 8u);
}

TEST(DeflateJoin, JoinedStreamsInflateToTheirInputsInOrder) {
  for (const Encoder& e : encoders()) {
    std::string joined, want;
    for (const std::string& in : inputs()) {
      joined += joinable(e.run(in));
      want += in;
      // Each one on its own, ended by the final empty block.
      const std::optional<std::string> alone =
          inflateRaw(joinable(e.run(in)) + std::string(kFinalEmptyBlock));
      ASSERT_TRUE(alone.has_value()) << e.name << ", " << in.size() << " bytes";
      EXPECT_EQ(*alone, in) << e.name;
    }
    const std::optional<std::string> got = inflateRaw(joined + std::string(kFinalEmptyBlock));
    ASSERT_TRUE(got.has_value()) << e.name;
    EXPECT_EQ(*got, want) << e.name;
  }
  // Streams from different encoders join as well, at every bit offset.
  std::string joined, want;
  for (size_t n = 1; n <= 24; ++n) {
    const std::string in = text(n * 37, static_cast<uint32_t>(n));
    joined += joinable(n % 2 ? withZlib(in, 9, Z_FIXED) : withLibdeflate(in, 8));
    want += in;
  }
  EXPECT_EQ(inflateRaw(joined + std::string(kFinalEmptyBlock)).value_or("<failed>"), want);
  EXPECT_EQ(inflateRaw(std::string(kFinalEmptyBlock)).value_or("<failed>"), "");
}

TEST(DeflateJoin, MalformedStreamsFail) {
  const struct {
    std::string name, stream, error;
  } cases[] = {
      {"empty", "", "deflate: stream cut short"},
      {"block type 3", "\x07", "deflate: invalid block type"},
      {"stored lengths disagree", std::string("\x01\x05\x00\x00\x00", 5),
       "deflate: stored block length mismatch"},
      {"stored block cut short",
       std::string("\x01\x05\x00\xfa\xff"
                   "ab",
                   7),
       "deflate: stream cut short"},
      {"no final block", std::string("\x00\x00\x00\xff\xff", 5), "deflate: stream cut short"},
      // Dynamic header claiming 287 + 257 literal/length codes (HLIT 31).
      {"too many codes", "\x05\x1f\x00", "deflate: too many length or distance codes"},
  };
  for (const auto& c : cases) {
    const auto got = FindDeflateEnd(c.stream);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
  // Every proper prefix of a real stream is cut short somewhere.
  for (const std::string& s : {withLibdeflate(text(20'000, 9), 8), withZlib(text(3'000, 8), 9, Z_FIXED)})
    for (size_t n = 0; n < s.size(); ++n)
      EXPECT_FALSE(FindDeflateEnd(std::string_view(s).substr(0, n)).ok()) << n;

  std::string extra = withLibdeflate("abc", 8) + "!";
  std::vector<char> buf(extra.begin(), extra.end());
  size_t len = buf.size();
  const base::Status st = MakeJoinable(buf, 0, len);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "deflate: bytes after the final block");
}

}  // namespace
}  // namespace zv::archive
