// Joining raw deflate streams compressed on their own into one stream: each one's
// final flag is cleared and its end byte-aligned, and the joined stream ends with
// an empty final block. Needed for encoders that only compress whole buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zv::archive {

// Bit positions in a raw deflate stream (bit 0 is the low bit of byte 0).
struct DeflateEnd {
  uint64_t finalBlockBit = 0;  // the header of the block that carries the final flag
  uint64_t endBit = 0;         // just after that block's last bit
};

// Walks a raw deflate stream's block structure, decoding its Huffman codes without
// producing output, up to the end of its final block. Any malformed input, or a
// stream cut short, fails "deflate: ..." (never reads out of bounds).
base::Result<DeflateEnd> FindDeflateEnd(std::string_view stream);

// out[start, start + len) holds one complete raw deflate stream and nothing after
// it: clears its final flag and, unless it ends on a byte boundary, appends an empty
// stored block so that it does. len is updated; out grows as needed.
base::Status MakeJoinable(std::vector<char>& out, size_t start, size_t& len);

// An empty final block with fixed codes, byte-aligned: ends a joined stream.
inline constexpr std::string_view kFinalEmptyBlock("\x03\x00", 2);

}  // namespace zv::archive
