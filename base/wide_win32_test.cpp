#include "base/wide_win32.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Wide, RoundTripsTextBeyondOnePlane) {
  struct Case {
    std::string utf8;
    std::wstring utf16;
  } cases[] = {
      {"", L""},
      {"zv", L"zv"},
      {"C:\\Users\\J\xc3\xb6rg", L"C:\\Users\\J\u00f6rg"},
      {"\xe6\x97\xa5\xe6\x9c\xac", L"\u65e5\u672c"},
      {"\xf0\x9f\x9a\x80", L"\U0001F680"},  // a surrogate pair in UTF-16
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Widen(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(Narrow(c.utf16), c.utf8) << c.utf8;
  }
}

TEST(Wide, InvalidUtf8BecomesTheReplacementCharacter) {
  EXPECT_EQ(Widen("a\xff"
                  "b"),
            L"a\ufffd"
            L"b");
}

}  // namespace
}  // namespace base
