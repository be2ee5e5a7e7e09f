// The walk reads the stream as inflate does (block headers, code-length codes,
// literal/length and distance symbols with their extra bits) but writes nothing:
// distances are not checked against a window, since no output exists to check
// them against. One table lookup per code, from up to 56 bits read at once.
#include "archive/deflate_join.h"

#include <array>
#include <bit>
#include <cstring>

namespace zv::archive {

namespace {

constexpr unsigned kMaxBits = 15;

class BitReader {
 public:
  explicit BitReader(std::string_view s)
      : p_(reinterpret_cast<const unsigned char*>(s.data())), n_(s.size()) {}

  // At least 56 bits from the current position, zeros past the end (see past()).
  uint64_t peek() const {
    const size_t byte = static_cast<size_t>(pos_ >> 3);
    uint64_t v = 0;
    if (byte + 8 <= n_) {
      std::memcpy(&v, p_ + byte, 8);
      v = le(v);
    } else {
      for (size_t i = 0; byte + i < n_ && i < 8; ++i) v |= uint64_t(p_[byte + i]) << (8 * i);
    }
    return v >> (pos_ & 7);
  }
  uint32_t take(unsigned bits) {
    const uint32_t v = bits ? static_cast<uint32_t>(peek() & ((uint64_t(1) << bits) - 1)) : 0;
    pos_ += bits;
    return v;
  }
  void skip(uint64_t bits) { pos_ += bits; }
  void alignToByte() { pos_ = (pos_ + 7) & ~uint64_t(7); }
  // Read beyond the last byte: the stream was cut short.
  bool past() const { return pos_ > uint64_t(n_) * 8; }
  uint64_t pos() const { return pos_; }
  size_t size() const { return n_; }
  const unsigned char* bytes() const { return p_; }

 private:
  static uint64_t le(uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(v);
    return v;
  }
  const unsigned char* p_;
  size_t n_;
  uint64_t pos_ = 0;
};

// A canonical Huffman code as a table indexed by the next `bits` bits of the
// stream: entry = symbol << 4 | code length, 0 where no code matches.
class Decoder {
 public:
  // lengths[i] is the code length of symbol i (0: unused). Over-subscribed sets fail.
  bool build(const uint8_t* lengths, unsigned count) {
    std::array<uint16_t, kMaxBits + 1> perLen{};
    bits_ = 0;
    for (unsigned i = 0; i < count; ++i) {
      ++perLen[lengths[i]];
      if (lengths[i] > bits_) bits_ = lengths[i];
    }
    perLen[0] = 0;
    int left = 1;
    for (unsigned len = 1; len <= kMaxBits; ++len) {
      left = left * 2 - perLen[len];
      if (left < 0) return false;
    }
    if (bits_ == 0) bits_ = 1;  // no codes at all: every lookup misses
    table_.assign(size_t(1) << bits_, 0);
    std::array<uint32_t, kMaxBits + 2> next{};
    uint32_t code = 0;
    for (unsigned len = 1; len <= kMaxBits; ++len) {
      code = (code + perLen[len - 1]) << 1;
      next[len] = code;
    }
    for (unsigned sym = 0; sym < count; ++sym) {
      const unsigned len = lengths[sym];
      if (!len) continue;
      uint32_t c = next[len]++, rev = 0;
      for (unsigned i = 0; i < len; ++i, c >>= 1) rev = (rev << 1) | (c & 1);
      const uint16_t entry = static_cast<uint16_t>(sym << 4 | len);
      for (size_t at = rev; at < table_.size(); at += size_t(1) << len) table_[at] = entry;
    }
    return true;
  }
  // The next symbol, or -1 where no code matches.
  int decode(BitReader& in) const {
    const uint16_t e = table_[in.peek() & (table_.size() - 1)];
    if (!e) return -1;
    in.skip(e & 15);
    return e >> 4;
  }

 private:
  std::vector<uint16_t> table_;
  unsigned bits_ = 0;
};

constexpr std::array<uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<uint8_t, 30> kDistExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

base::Error cutShort() { return base::newError("deflate: stream cut short"); }

base::Status walkCodes(BitReader& in, const Decoder& lit, const Decoder& dist) {
  for (;;) {
    const int sym = lit.decode(in);
    if (sym < 0) return base::newError("deflate: invalid literal/length code");
    if (in.past()) return cutShort();
    if (sym < 256) continue;
    if (sym == 256) return {};
    if (sym > 285) return base::newError("deflate: invalid literal/length symbol");
    in.skip(kLengthExtra[static_cast<size_t>(sym - 257)]);
    const int d = dist.decode(in);
    if (d < 0) return base::newError("deflate: invalid distance code");
    if (d >= 30) return base::newError("deflate: invalid distance symbol");
    in.skip(kDistExtra[static_cast<size_t>(d)]);
    if (in.past()) return cutShort();
  }
}

const std::pair<Decoder, Decoder>& fixedCodes() {
  static const std::pair<Decoder, Decoder> codes = [] {
    std::pair<Decoder, Decoder> c;
    uint8_t lengths[288];
    std::memset(lengths, 8, 144);
    std::memset(lengths + 144, 9, 112);
    std::memset(lengths + 256, 7, 24);
    std::memset(lengths + 280, 8, 8);
    c.first.build(lengths, 288);
    std::memset(lengths, 5, 32);
    c.second.build(lengths, 32);
    return c;
  }();
  return codes;
}

base::Status walkDynamic(BitReader& in, Decoder& lit, Decoder& dist) {
  const unsigned nlit = in.take(5) + 257, ndist = in.take(5) + 1, nclen = in.take(4) + 4;
  if (nlit > 286 || ndist > 30) return base::newError("deflate: too many length or distance codes");
  static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  uint8_t clen[19] = {};
  for (unsigned i = 0; i < nclen; ++i) clen[kOrder[i]] = static_cast<uint8_t>(in.take(3));
  if (in.past()) return cutShort();
  Decoder cl;
  if (!cl.build(clen, 19)) return base::newError("deflate: invalid code-length code");
  uint8_t lengths[286 + 30] = {};
  for (unsigned i = 0; i < nlit + ndist;) {
    const int sym = cl.decode(in);
    if (sym < 0) return base::newError("deflate: invalid code-length code");
    if (sym < 16) {
      lengths[i++] = static_cast<uint8_t>(sym);
    } else {
      unsigned repeat = 0;
      uint8_t value = 0;
      if (sym == 16) {
        if (i == 0) return base::newError("deflate: repeat with no previous length");
        value = lengths[i - 1];
        repeat = 3 + in.take(2);
      } else if (sym == 17) {
        repeat = 3 + in.take(3);
      } else {
        repeat = 11 + in.take(7);
      }
      if (i + repeat > nlit + ndist) return base::newError("deflate: code lengths overrun");
      std::memset(lengths + i, value, repeat);
      i += repeat;
    }
    if (in.past()) return cutShort();
  }
  if (lengths[256] == 0) return base::newError("deflate: no end-of-block code");
  if (!lit.build(lengths, nlit) || !dist.build(lengths + nlit, ndist))
    return base::newError("deflate: invalid literal/length or distance code");
  return walkCodes(in, lit, dist);
}

}  // namespace

base::Result<DeflateEnd> FindDeflateEnd(std::string_view stream) {
  BitReader in(stream);
  Decoder lit, dist;  // reused across dynamic blocks
  for (;;) {
    const uint64_t header = in.pos();
    const bool final = in.take(1) != 0;
    const unsigned type = in.take(2);
    if (in.past()) return cutShort();
    if (type == 0) {
      in.alignToByte();
      const uint32_t len = in.take(16), nlen = in.take(16);
      if (in.past()) return cutShort();
      if ((len ^ 0xffff) != nlen) return base::newError("deflate: stored block length mismatch");
      in.skip(uint64_t(len) * 8);
      if (in.past()) return cutShort();
    } else if (type == 1) {
      ZV_TRY(walkCodes(in, fixedCodes().first, fixedCodes().second));
    } else if (type == 2) {
      ZV_TRY(walkDynamic(in, lit, dist));
    } else {
      return base::newError("deflate: invalid block type");
    }
    if (final) return DeflateEnd{.finalBlockBit = header, .endBit = in.pos()};
  }
}

base::Status MakeJoinable(std::vector<char>& out, size_t start, size_t& len) {
  ZV_ASSIGN_OR_RETURN(const DeflateEnd end, FindDeflateEnd(std::string_view(out.data() + start, len)));
  if ((end.endBit + 7) / 8 != len) return base::newError("deflate: bytes after the final block");
  char* s = out.data() + start;
  s[end.finalBlockBit >> 3] = static_cast<char>(s[end.finalBlockBit >> 3] & ~(1 << (end.finalBlockBit & 7)));
  const unsigned used = static_cast<unsigned>(end.endBit & 7);
  if (used == 0) return {};
  // An empty stored block: three header bits (not final, type 0) after the last
  // code, zero padding to the byte, then LEN 0 and NLEN 0xffff.
  s[len - 1] = static_cast<char>(s[len - 1] & ((1 << used) - 1));
  const size_t extra = used <= 5 ? 4 : 5;
  if (out.size() < start + len + extra) out.resize(start + len + extra);
  char* o = out.data() + start + len;
  if (extra == 5) *o++ = 0;
  std::memcpy(o, "\x00\x00\xff\xff", 4);
  len += extra;
  return {};
}

}  // namespace zv::archive
