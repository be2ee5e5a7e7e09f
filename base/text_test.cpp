#include "base/text.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Quote, GoStyleEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"web", R"("web")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x99\x82", "\"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x99\x82\""},
      {"\xff\xc3", R"("\xff\xc3")"},                 // invalid and truncated UTF-8
      {"\xc2\xa0\xe2\x80\x8b\xef\xbb\xbf", R"("\u00a0\u200b\ufeff")"},  // not printable
      {"\xc2\x85", R"("\u0085")"},                   // C1 control
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(ListText, BracketsAndBlanks) {
  EXPECT_EQ(listText({}), "[]");
  EXPECT_EQ(listText({"a", "b c"}), "[a b c]");
}

TEST(AppendJSONString, EscapesLikeThePlatformTools) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c\n\r\t\b\f", R"("a\"b\\c\n\r\t\b\f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"ok\xffok\xc3", R"("ok\ufffdok\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not a rune
      {"\xc3\xa9\xf0\x9f\x99\x82", "\"\xc3\xa9\xf0\x9f\x99\x82\""},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(DecodeRune, RefusesOverlongAndTruncated) {
  uint32_t r = 0;
  EXPECT_EQ(decodeRune("\xc3\xa9", 0, r), 2u);
  EXPECT_EQ(r, 0xe9u);
  EXPECT_EQ(decodeRune("\xc0\xaf", 0, r), 0u);
  EXPECT_EQ(decodeRune("\xe2\x80", 0, r), 0u);
  EXPECT_EQ(decodeRune("\xf4\x90\x80\x80", 0, r), 0u);  // above U+10FFFF
}

}  // namespace
}  // namespace base
