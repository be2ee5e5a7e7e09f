#include "compose/yaml_read.h"

#include <gtest/gtest.h>

namespace zv::compose {
namespace {

auto kFile = std::make_shared<const std::string>("c.yaml");

TEST(ParseDocuments, MergeKeysExplicitWinsAndEarlierListEntryWins) {
  auto r = ParseDocuments("a: &a {x: 1, y: 1}\nb: &b {y: 2, z: 2}\nc:\n  <<: [*a, *b]\n  x: 0\n", kFile);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Value* c = (*r)[0].find("c");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->find("x")->str(), "0");
  EXPECT_EQ(c->find("y")->str(), "1");
  EXPECT_EQ(c->find("z")->str(), "2");
  EXPECT_EQ(c->find("<<"), nullptr);
}

TEST(ParseDocuments, QuotedMergeKeyIsAnOrdinaryKey) {
  auto r = ParseDocuments("a:\n  \"<<\": 1\n", kFile);
  ASSERT_TRUE(r.ok());
  EXPECT_NE((*r)[0].find("a")->find("<<"), nullptr);
}

TEST(ParseDocuments, ScalarTypes) {
  auto r = ParseDocuments("a: 1\nb: \"1\"\nc: yes\nd: text\ne: ~\nf: !reset x\n", kFile);
  ASSERT_TRUE(r.ok());
  const Value& d = (*r)[0];
  EXPECT_FALSE(d.find("a")->isString());
  EXPECT_TRUE(d.find("b")->isString());
  EXPECT_FALSE(d.find("c")->isString());
  EXPECT_TRUE(d.find("d")->isString());
  EXPECT_TRUE(d.find("e")->isNull());
  EXPECT_EQ(d.find("f")->tag(), "!reset");
}

TEST(ParseDocuments, DuplicateKeyNamesBothLines) {
  auto r = ParseDocuments("x: 1\ny: 2\nx: 3\n", kFile);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "c.yaml:3: mapping key \"x\" already defined at line 1");
}

TEST(ParseDocuments, AliasBombIsRefused) {
  std::string s = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'j'; ++c) {
    s += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) s += std::string(i ? ", *" : "*") + prev;
    s += "]\n";
    prev = c;
  }
  auto r = ParseDocuments(s, kFile);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("alias bomb"), std::string::npos) << r.error().message();
}

TEST(ParseDocuments, DeepNestingIsRefused) {
  std::string s(5000, '[');
  auto r = ParseDocuments(s, kFile);
  EXPECT_FALSE(r.ok());
}

TEST(ParseDocuments, RootFlowEntryIsRefusedNotLooped) {
  for (const char* text : {",", ",a: m", "# c\n  ,", "---\n,", "--- ,", "a: 1\n---\n&x ,", "a: 1\n...\n!t ,",
                           "[m]\n,", "[m] x\n,", "{a: 1}\n,", "\"a\"\n,", "'a'\n,", "- [m]\n,", "[m]es\nlec\n,rvc b", "!--,x [cl]\nser", "&a, x", "*a,", "\"\"\" \","}) {
    auto r = ParseDocuments(text, kFile);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_NE(r.error().message().find("did not find expected node content"), std::string::npos) << text;
  }
  for (const char* text : {"a: [1, 2]", "a: ',x'", "a: |\n  ,x\n", "a: b ,c", "a: b,c", "a: [x, {y: 1}, 'z,']",
                           "a: >\n  ,folded\n\n  ,more\nb: 1", "a: \"x\\\",\"", "a: 'it''s, ok'", "a: x # ,c",
                           "- a\n- b, c", "a: &x [1]\nb: *x", "k: \"multi\n  ,line\""}) EXPECT_TRUE(ParseDocuments(text, kFile).ok()) << text;
}

TEST(ParseDocuments, ControlCharactersAndOtherEncodingsAreRefused) {
  auto nul = ParseDocuments(std::string("a: 1\nb: \0\n", 11), kFile);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().message(), "c.yaml:2: control characters are not allowed");
  EXPECT_FALSE(ParseDocuments(std::string("\0\0\0,\0\0\0x", 8), kFile).ok());
  EXPECT_FALSE(ParseDocuments("\xFF\xFE" "a", kFile).ok());
  EXPECT_TRUE(ParseDocuments("\xEF\xBB\xBF" "a: 1\r\nb:\t2\n", kFile).ok());
}

TEST(ResolvesAsNonString, Table) {
  for (const char* s : {"1", "-1", "+1.5", "0x1F", "0o17", "1e3", "1:30", ".inf", "yes", "Off", "null", "~", "0123"})
    EXPECT_TRUE(ResolvesAsNonString(s)) << s;
  for (const char* s : {"a", "1a", "v1.2", "1.2.3", "e3", "-", "yes!", "1e", "localhost:80x"})
    EXPECT_FALSE(ResolvesAsNonString(s)) << s;
}

}  // namespace
}  // namespace zv::compose
