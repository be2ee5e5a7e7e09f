// The column aligner: tab-separated rows in, aligned columns out. Every cell
// that ends in a tab is padded with blanks to its column's width plus two; the
// last cell of a row is written as it is. A column's width is taken over the
// run of adjacent rows that have a cell in that column.
#pragma once

#include <string>
#include <string_view>

#include "base/io.h"
#include "base/result.h"

namespace base {

// Aligns all of text (rows end in "\n"; a last row without one counts).
std::string alignColumns(std::string_view text);

// Collects rows and writes them aligned on flush().
class TabWriter {
 public:
  explicit TabWriter(Writer& out) : out_(out) {}
  // Buffers text; nothing reaches the writer before flush().
  void write(std::string_view text) { buf_.append(text); }
  // Writes everything buffered, aligned, and empties the buffer.
  [[nodiscard]] Status flush();

 private:
  Writer& out_;
  std::string buf_;
};

}  // namespace base
