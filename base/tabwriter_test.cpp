#include "base/tabwriter.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct AlignCase {
  const char* name;
  std::string in, want;
};

class AlignColumnsTest : public testing::TestWithParam<AlignCase> {};

TEST_P(AlignColumnsTest, Aligns) { EXPECT_EQ(alignColumns(GetParam().in), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Cases, AlignColumnsTest,
    testing::Values(
        AlignCase{"empty", "", ""},
        AlignCase{"no_tabs", "a\nbb\n", "a\nbb\n"},
        AlignCase{"two_columns", "NAME\tSTATUS\nweb\trunning\n", "NAME  STATUS\nweb   running\n"},
        AlignCase{"three_columns", "a\tbb\tc\nccc\td\te\n", "a    bb  c\nccc  d   e\n"},
        AlignCase{"last_cell_not_padded", "x\ty\nxx\tlong-last\n", "x   y\nxx  long-last\n"},
        AlignCase{"empty_cells", "\tb\na\t\n", "   b\na  \n"},
        AlignCase{"utf8_width", "\xc3\xa9t\xc3\xa9\tx\nab\ty\n", "\xc3\xa9t\xc3\xa9  x\nab   y\n"},
        AlignCase{"row_without_tab_splits_blocks", "a\tb\nplain line\nlonger\tc\n", "a  b\nplain line\nlonger  c\n"},
        AlignCase{"short_row_splits_inner_column", "a\tb\tc\naaaa\tbbbb\nx\ty\tz\n",
                  "a     b  c\naaaa  bbbb\nx     y  z\n"},
        AlignCase{"no_trailing_newline", "a\tb\nccc\td", "a    b\nccc  d"},
        AlignCase{"trailing_tab", "k\t\nkey\t\n", "k    \nkey  \n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TabWriter, BuffersUntilFlush) {
  StringWriter out;
  TabWriter tw(out);
  tw.write("ID\tNAME\n");
  tw.write("1\tfirst\n");
  EXPECT_EQ(out.str(), "");
  ASSERT_TRUE(tw.flush().ok());
  EXPECT_EQ(out.str(), "ID  NAME\n1   first\n");
  ASSERT_TRUE(tw.flush().ok());
  EXPECT_EQ(out.str(), "ID  NAME\n1   first\n");
}

}  // namespace
}  // namespace base
