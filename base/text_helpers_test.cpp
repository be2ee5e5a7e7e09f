// Go's definitions of white space, fields and case, and the escaping of control text.
#include <gtest/gtest.h>

#include "base/text.h"

namespace base {
namespace {

TEST(IsSpace, GoDefinition) {
  for (uint32_t r : {0x09u, 0x0Au, 0x0Bu, 0x0Cu, 0x0Du, 0x20u, 0x85u, 0xA0u, 0x1680u, 0x2000u, 0x2005u, 0x200Au,
                     0x2028u, 0x2029u, 0x202Fu, 0x205Fu, 0x3000u})
    EXPECT_TRUE(IsSpace(r)) << std::hex << r;
  for (uint32_t r : {0x00u, 0x08u, 0x1Cu, 0x41u, 0x7Fu, 0x84u, 0x200Bu, 0x180Eu, 0xFEFFu, 0x1FFFu, 0x200Fu})
    EXPECT_FALSE(IsSpace(r)) << std::hex << r;
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  web  ", "web"},
      {"\xc2\xa0web\xc2\xa0", "web"},                    // U+00A0
      {"\xc2\x85 web \xe3\x80\x80", "web"},              // U+0085, U+3000
      {"\xe2\x80\x80\xe2\x80\x8a" "a b" "\xe2\x80\xaf", "a b"},  // U+2000, U+200A, U+202F
      {"\xe2\x80\x8bweb\xe2\x80\x8b", "\xe2\x80\x8bweb\xe2\x80\x8b"},  // U+200B is not space
      {"web\xff ", "web\xff"},                           // invalid byte kept
      {"\x80\x80 x", "\x80\x80 x"},                      // stray continuation bytes are not space
      {"x \xa0", "x \xa0"},                              // a lone continuation byte is not U+00A0
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << quote(c.in);
}

TEST(Fields, SplitsOnUnicodeWhiteSpace) {
  auto f = Fields("  a\tb\xc2\xa0" "c\xe3\x80\x80\xe3\x80\x80" "d  ");
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0], "a");
  EXPECT_EQ(f[1], "b");
  EXPECT_EQ(f[2], "c");
  EXPECT_EQ(f[3], "d");
  EXPECT_TRUE(Fields(" \xc2\x85 ").empty());
  EXPECT_TRUE(Fields("").empty());
}

TEST(Join, Separators) {
  EXPECT_EQ(Join({}, ", "), "");
  EXPECT_EQ(Join({"a"}, ", "), "a");
  EXPECT_EQ(Join({"a", "", "c"}, ", "), "a, , c");
}

TEST(ToLower, UnicodeAndInvalidBytes) {
  EXPECT_EQ(ToLower("Shop-API"), "shop-api");
  EXPECT_EQ(ToLower("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");  // ÉTÉ → été
  EXPECT_EQ(ToLower("\xce\xa3"), "\xcf\x83");                    // Σ → σ
  EXPECT_EQ(ToLower("A\xffZ"), "a\xffz");
}

TEST(AppendRune, EncodesAndReplacesInvalid) {
  std::string s;
  for (uint32_t r : {0x41u, 0xE9u, 0x20ACu, 0x1F642u, 0xD800u, 0x110000u}) AppendRune(s, r);
  EXPECT_EQ(s, "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x99\x82\xef\xbf\xbd\xef\xbf\xbd");
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t n = decodeRune(s, i, r);
    ASSERT_GT(n, 0u);
    i += n;
  }
}

TEST(ValidUTF8, Table) {
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_TRUE(ValidUTF8("caf\xc3\xa9 \xf0\x9f\x99\x82"));
  EXPECT_FALSE(ValidUTF8("red\xffis"));
  EXPECT_FALSE(ValidUTF8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(ValidUTF8("\xe2\x82"));          // truncated
  EXPECT_FALSE(ValidUTF8("\xf4\x90\x80\x80"));  // past U+10FFFF
}

TEST(EscapeControls, OnlyControlsAndInvalidBytesChange) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"a \"quoted\" \\ path", "a \"quoted\" \\ path"},
      {"owner\r\nfake line", "owner\\r\\nfake line"},
      {"\x1b]8;;http://x\x1b\\", "\\x1b]8;;http://x\\x1b\\"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"c1\xc2\x9b" "31m", "c1\\u009b31m"},
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x99\x82", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x99\x82"},
      {"nbsp\xc2\xa0kept", "nbsp\xc2\xa0kept"},
      {"bad\xff\x9b", "bad\\xff\\x9b"},
      // Bidirectional controls reorder what a terminal shows.
      {"evil\xe2\x80\xaetxt.exe", "evil\\u202etxt.exe"},
      {"lre\xe2\x80\xaa lro\xe2\x80\xad pdf\xe2\x80\xac", "lre\\u202a lro\\u202d pdf\\u202c"},
      {"iso\xe2\x81\xa6x\xe2\x81\xa9", "iso\\u2066x\\u2069"},
      {"zwj\xe2\x80\x8d kept", "zwj\xe2\x80\x8d kept"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << quote(c.in);
}

TEST(EscapeControls, KeepTabsLeavesOnlyTabs) {
  EXPECT_EQ(EscapeControls("a\tb\x1b[2J\r", true), "a\tb\\x1b[2J\\r");
  EXPECT_EQ(EscapeControls("a\tb", false), "a\\tb");
}

}  // namespace
}  // namespace base
