#include "base/command_line_win32.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <gtest/gtest.h>

#include "base/wide_win32.h"

namespace base {
namespace {

// The C runtime's own parser splits the line back into the arguments.
TEST(CommandLine, SplitsBackIntoTheSameArguments) {
  const std::vector<std::vector<std::string>> cases = {
      {"docker", "version"},
      {"prog", ""},
      {"prog", "two words", "tab\there"},
      {"prog", "say \"hi\""},
      {"prog", "C:\\dir\\", "C:\\dir with space\\"},
      {"prog", "a\\\\\"b", "\\\"", "\\"},
      {"prog", "url.dll,FileProtocolHandler", "https://example.com/?a=1&b=\"2\""},
      {"prog", "caf\xc3\xa9", "\xf0\x9f\x9a\x80"},
  };
  for (const auto& args : cases) {
    const std::wstring line = CommandLine(args);
    int n = 0;
    wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &n);
    ASSERT_NE(argv, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < n; ++i) got.push_back(Narrow(argv[i]));
    ::LocalFree(argv);
    EXPECT_EQ(got, args) << Narrow(line);
  }
}

TEST(EnvironmentBlock, EachEntryEndsWithANulAndTheBlockWithAnother) {
  EXPECT_EQ(EnvironmentBlock({"A=1", "B=x y"}), std::wstring(L"A=1\0B=x y\0\0", 11));
  EXPECT_EQ(EnvironmentBlock({}), std::wstring(L"\0\0", 2));
}

}  // namespace
}  // namespace base
