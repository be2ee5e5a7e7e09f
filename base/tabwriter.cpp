// Column blocks: a column's width is the widest cell over the longest run of
// consecutive rows that all have a tab-terminated cell in that column; the
// rows of a run are then aligned column by column, recursively, so one short
// row splits the columns to its right into separate blocks.
#include "base/tabwriter.h"

#include <vector>

namespace base {
namespace {

constexpr size_t kPadding = 2;

struct Cell {
  std::string_view text;
  size_t width = 0;  // in code points
};
using Row = std::vector<Cell>;

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

class Formatter {
 public:
  explicit Formatter(std::vector<Row> rows) : rows_(std::move(rows)) {}

  std::string run() {
    format(0, rows_.size());
    return std::move(out_);
  }

 private:
  void format(size_t line0, size_t line1) {
    size_t column = widths_.size();
    for (size_t cur = line0; cur < line1; ++cur) {
      if (column + 1 >= rows_[cur].size()) continue;
      // This row has a cell in this column: it starts a block.
      writeLines(line0, cur);
      line0 = cur;
      size_t width = 0;
      for (; cur < line1; ++cur) {
        const Row& row = rows_[cur];
        if (column + 1 >= row.size()) break;
        width = std::max(width, row[column].width + kPadding);
      }
      widths_.push_back(width);
      format(line0, cur);
      widths_.pop_back();
      line0 = cur;
      --cur;  // the loop's ++ lands on the row that ended the block
      if (line0 >= line1) break;
    }
    writeLines(line0, line1);
  }

  void writeLines(size_t line0, size_t line1) {
    for (size_t i = line0; i < line1; ++i) {
      const Row& row = rows_[i];
      for (size_t j = 0; j < row.size(); ++j) {
        out_.append(row[j].text);
        if (j < widths_.size() && j + 1 < row.size()) out_.append(widths_[j] - row[j].width, ' ');
      }
      if (i + 1 < rows_.size() || endsInNewline_) out_.push_back('\n');
    }
  }

 public:
  bool endsInNewline_ = true;

 private:
  std::vector<Row> rows_;
  std::vector<size_t> widths_;
  std::string out_;
};

}  // namespace

std::string alignColumns(std::string_view text) {
  if (text.empty()) return {};
  bool trailingNewline = text.back() == '\n';
  if (trailingNewline) text.remove_suffix(1);
  std::vector<Row> rows;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    Row row;
    size_t cs = 0;
    for (;;) {
      size_t tab = line.find('\t', cs);
      std::string_view cell = line.substr(cs, tab == std::string_view::npos ? std::string_view::npos : tab - cs);
      row.push_back({cell, runeCount(cell)});
      if (tab == std::string_view::npos) break;
      cs = tab + 1;
    }
    rows.push_back(std::move(row));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  Formatter f(std::move(rows));
  f.endsInNewline_ = trailingNewline;
  return f.run();
}

Status TabWriter::flush() {
  std::string text = alignColumns(buf_);
  buf_.clear();
  return out_.write(text);
}

}  // namespace base
