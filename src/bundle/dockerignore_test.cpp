#include "bundle/dockerignore.h"

#include <gtest/gtest.h>

namespace zv::bundle {
namespace {

std::vector<std::string> patternsOf(std::string_view content) {
  std::vector<std::string> out;
  for (auto& l : ReadIgnoreLines(content)) out.push_back(l.pattern);
  return out;
}

TEST(ReadIgnoreLines, CommentsTrimmingCleaningAndLineNumbers) {
  auto lines = ReadIgnoreLines(
      "\xEF\xBB\xBF# comment\r\n"
      "\r\n"
      "  node_modules  \r\n"
      "  # not a comment\n"
      "!  keep.txt \n"
      "/abs/path/\n"
      "./a//b/../c\n"
      "\t\n"
      "last");
  std::vector<IgnoreLine> want = {
      {"node_modules", 3}, {"# not a comment", 4}, {"!keep.txt", 5},
      {"abs/path", 6},     {"a/c", 7},             {"last", 9},
  };
  EXPECT_EQ(lines, want);
}

TEST(ReadIgnoreLines, BomOnlyOnFirstLineAndOnlyCommentsYieldNothing) {
  EXPECT_TRUE(ReadIgnoreLines("# a\n\n   \n#b\r\n").empty());
  EXPECT_EQ(patternsOf("\xEF\xBB\xBF" "a\n\xEF\xBB\xBF" "b\n"),
            (std::vector<std::string>{"a", "\xEF\xBB\xBF" "b"}));
  EXPECT_EQ(patternsOf("\xEF\xBB\xBF#x\nb"), (std::vector<std::string>{"b"}));
}

// White space is trimmed as Go's strings.TrimSpace does: Unicode white space too.
TEST(ReadIgnoreLines, UnicodeWhiteSpaceIsTrimmed) {
  struct Case {
    const char* name;
    std::string line;
    std::vector<std::string> want;
  } cases[] = {
      {"NextLine", "\xc2\x85" "nel\xc2\x85", {"nel"}},
      {"NoBreakSpace", "\xc2\xa0" "nbsp\xc2\xa0", {"nbsp"}},
      {"EnQuad", "\xe2\x80\x80" "enquad\xe2\x80\x80", {"enquad"}},
      {"IdeographicSpace", "\xe3\x80\x80" "ideo\xe3\x80\x80", {"ideo"}},
      {"AfterNegation", "!\xe3\x80\x80" "kept\xc2\xa0", {"!kept"}},
      {"OnlyUnicodeSpace", "\xc2\xa0\xe2\x80\x80\xe3\x80\x80\xc2\x85", {}},
      {"CommentCheckedBeforeTrimming", "\xc2\xa0#x", {"#x"}},
      {"InsideKept", "a\xc2\xa0" "b", {"a\xc2\xa0" "b"}},
      {"InvalidByteIsNoSpace", "\xff" "a\xff", {"\xff" "a\xff"}},
  };
  for (const Case& c : cases) EXPECT_EQ(patternsOf(c.line + "\n"), c.want) << c.name;
}

TEST(IgnoreMatcher, PatternsTrimmedOfUnicodeWhiteSpace) {
  auto m = IgnoreMatcher::Compile({"\xe3\x80\x80" "build\xc2\xa0", "\xc2\x85"});
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_TRUE(m->matchesOrParentMatches("build/x"));
  EXPECT_FALSE(m->matchesOrParentMatches("\xe3\x80\x80" "build\xc2\xa0"));
}

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},         {".", "."},         {"a/b/", "a/b"},      {"a//b", "a/b"},
      {"./a", "a"},      {"a/./b", "a/b"},   {"a/../b", "b"},      {"a/..", "."},
      {"../a", "../a"},  {"../../a/..", "../.."}, {"/../a", "/a"}, {"/", "/"},
      {"a/b/../../..", ".."}, {"**/x/", "**/x"},
  };
  for (auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

struct MatchCase {
  std::vector<std::string> patterns;
  const char* path;
  bool excluded;
};

class MatcherTable : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatcherTable, Decides) {
  const MatchCase& c = GetParam();
  auto m = IgnoreMatcher::Compile(c.patterns);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->matchesOrParentMatches(c.path), c.excluded)
      << ::testing::PrintToString(c.patterns) << " on " << c.path;
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, MatcherTable,
    ::testing::Values(
        MatchCase{{"foo"}, "foo", true}, MatchCase{{"foo"}, "foobar", false},
        MatchCase{{"foo"}, "foo/bar/baz", true},  // a parent matching excludes the subtree
        MatchCase{{"foo"}, "x/foo", false},
        MatchCase{{"*.go"}, "a.go", true}, MatchCase{{"*.go"}, "dir/a.go", false},
        MatchCase{{"*/*.go"}, "dir/a.go", true},
        MatchCase{{"**/*.go"}, "a.go", true}, MatchCase{{"**/*.go"}, "x/y/a.go", true},
        MatchCase{{"**/*.go"}, "x/y/a.goo", false},
        MatchCase{{"a/**/b"}, "a/b", true}, MatchCase{{"a/**/b"}, "a/x/y/b", true},
        MatchCase{{"a/**/b"}, "a/xb", false},
        MatchCase{{"foo/**"}, "foo", false}, MatchCase{{"foo/**"}, "foo/x/y", true},
        MatchCase{{"**"}, "anything/at/all", true},
        MatchCase{{"a?c"}, "abc", true}, MatchCase{{"a?c"}, "a/c", false},
        MatchCase{{"?"}, "\xC3\xA9", true},  // one rune, two bytes
        MatchCase{{"??"}, "\xC3\xA9", false},
        MatchCase{{"?"}, "\xFF", true},  // an invalid byte counts as one rune
        MatchCase{{"[a-c]x"}, "bx", true}, MatchCase{{"[a-c]x"}, "dx", false},
        MatchCase{{"[^a-c]x"}, "dx", true}, MatchCase{{"[^a-c]x"}, "ax", false},
        MatchCase{{"[\\]]"}, "]", true}, MatchCase{{"[ab\\-]"}, "-", true},
        MatchCase{{"\\*x"}, "*x", true}, MatchCase{{"\\*x"}, "ax", false},
        MatchCase{{"a\\?"}, "a?", true}, MatchCase{{"a\\?"}, "ab", false},
        MatchCase{{"a.b"}, "aXb", false}, MatchCase{{"(x)+"}, "(x)+", true},
        MatchCase{{"*"}, ".hidden", true},
        MatchCase{{"*", "!keep"}, "keep", false}, MatchCase{{"*", "!keep"}, "other", true},
        MatchCase{{"*.txt", "!important.txt", "important.txt"}, "important.txt", true},
        MatchCase{{"vendor", "!vendor/keep.txt"}, "vendor", true},
        MatchCase{{"vendor", "!vendor/keep.txt"}, "vendor/keep.txt", false},
        MatchCase{{"docs", "!docs"}, "docs/a.md", false},
        MatchCase{{"*/temp*"}, "somedir/temporary.txt", true},
        MatchCase{{"*/temp*"}, "temp", false},
        MatchCase{{"*/*/temp*"}, "a/b/temp.txt", true},
        // A match has as many "/" as the pattern, unless "**" or a class supplies them.
        MatchCase{{"*/*.go"}, "a/b/c.go", false}, MatchCase{{"*/x"}, "a/x/y", true},
        MatchCase{{"a?b/*"}, "a/b/c", false}, MatchCase{{"a[/]b"}, "a/b", true},
        MatchCase{{"a[^x]b"}, "a/b", true}, MatchCase{{"a\\/b*"}, "a/bc", true},
        MatchCase{{"**/b*"}, "a/b/bc", true},
        MatchCase{{"temp?"}, "tempa", true}, MatchCase{{"temp?"}, "temp", false},
        MatchCase{{"*.md", "!README*.md", "README-secret.md"}, "README-secret.md", true},
        MatchCase{{"*.md", "!README*.md", "README-secret.md"}, "README.md", false},
        MatchCase{{"*.md", "!README*.md", "README-secret.md"}, "notes.md", true},
        MatchCase{{"Dockerfile"}, "Dockerfile", true},
        MatchCase{{"dockerfile"}, "Dockerfile", false},  // case-sensitive
        MatchCase{{"a\nb"}, "a\nb", true}, MatchCase{{"a*"}, "a\nb", true},
        MatchCase{{"*a*a*a*a*a*a*a*a*a*a*b"}, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false}));

TEST(IgnoreMatcher, RefusesInvalidPatternsClearly) {
  struct Case {
    const char* pattern;
    const char* message;
  } cases[] = {
      {"[", "syntax error in pattern \"[\": unterminated character class"},
      {"a[bc", "syntax error in pattern \"a[bc\": unterminated character class"},
      {"[]", "syntax error in pattern \"[]\": empty character class"},
      {"[^]", "syntax error in pattern \"[^]\": empty character class"},
      {"[-a]", "syntax error in pattern \"[-a]\": unescaped \"-\" in character class"},
      {"[a-]", "syntax error in pattern \"[a-]\": empty character class"},
      {"[z-a]", "syntax error in pattern \"[z-a]\": reversed range in character class"},
      {"a\\", "syntax error in pattern \"a\\\\\": trailing backslash"},
      {"[\xFF]", "syntax error in pattern \"[\\xff]\": invalid UTF-8 in character class"},
      {"!", "illegal exclusion pattern: \"!\""},
  };
  for (auto& c : cases) {
    auto m = IgnoreMatcher::Compile({"ok", c.pattern});
    ASSERT_FALSE(m.ok()) << c.pattern;
    EXPECT_EQ(m.error().message(), c.message);
  }
}

TEST(IgnoreMatcher, BlankPatternsAreSkipped) {
  auto m = IgnoreMatcher::Compile({"", "  "});
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->empty());
  EXPECT_FALSE(m->matchesOrParentMatches("a"));
}

TEST(IgnoreMatcher, LongPathsAndManyStarsStayFast) {
  std::string pattern;
  for (int i = 0; i < 200; ++i) pattern += "*a";
  pattern += "b";
  std::string path(20000, 'a');
  auto m = IgnoreMatcher::Compile({pattern, "**/**/**/**/x"});
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m->matchesOrParentMatches(path));
  EXPECT_TRUE(m->matchesOrParentMatches(path + "b"));
}

}  // namespace
}  // namespace zv::bundle
