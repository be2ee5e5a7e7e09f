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

TEST(SplitCommandLine, WindowsRulesAndTextBeyondAscii) {
  struct Case {
    std::wstring line;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {L"zv deploy", {"zv", "deploy"}},
      {L"\"C:\\Program Files\\zv.exe\" --org caf\u00e9",
       {"C:\\Program Files\\zv.exe", "--org", "caf\xc3\xa9"}},
      {L"zv \"two words\" a\\\\\"b\" \\\"q", {"zv", "two words", "a\\b", "\"q"}},
      {L"zv \u65e5\u672c \U0001F680", {"zv", "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x9a\x80"}},
      {L"zv \"\"", {"zv", ""}},
      {L"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.want) << Narrow(c.line);
  // The round trip with the quoting for children.
  const std::vector<std::string> args = {"zv", "\xd0\xbf\xd1\x80\xd0\xb8", "say \"hi\"", "C:\\dir\\"};
  EXPECT_EQ(SplitCommandLine(CommandLine(args)), args);
}

TEST(ProcessArgs, StartWithThisProgram) {
  const std::vector<std::string> args = ProcessArgs();
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("base_test"), std::string::npos) << args[0];
}

TEST(IsBatchFile, ByExtensionInAnyCase) {
  struct Case {
    const char* path;
    bool batch;
  };
  const Case cases[] = {
      {"C:\\bin\\docker.bat", true},  {"C:\\bin\\docker.CMD", true},  {"docker.Bat", true},
      {"C:\\bin\\docker.bat.", true}, {"C:\\bin\\docker.exe", false}, {"C:\\bat\\docker", false},
      {"C:\\x.bat\\docker", false},   {"docker.batch", false},        {"cmd", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsBatchFile(c.path), c.batch) << c.path;
}

}  // namespace
}  // namespace base
