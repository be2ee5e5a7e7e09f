#include "detect/detect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/process.h"

namespace zv::detect {
namespace {

struct SlugCase {
  std::string in, want;
};

class SlugifyTest : public testing::TestWithParam<SlugCase> {};

TEST_P(SlugifyTest, Slugs) { EXPECT_EQ(Slugify(GetParam().in), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Cases, SlugifyTest,
    testing::Values(SlugCase{"  My App!!  ", "my-app"}, SlugCase{"\xc3\x9cn\xc3\xaf" "code", "n-code"},
                    SlugCase{"a--b__c", "a-b-c"}, SlugCase{"---", ""}, SlugCase{"", ""},
                    SlugCase{"Feature/Login_Form", "feature-login-form"}, SlugCase{"v1.2.3", "v1-2-3"},
                    SlugCase{"\xc4\xb0stanbul", "istanbul"}, SlugCase{"\xe2\x84\xaa" "elvin", "kelvin"},
                    SlugCase{"a\xff" "b", "a-b"}, SlugCase{std::string(70, 'x'), std::string(63, 'x')},
                    SlugCase{std::string(62, 'a') + "-bcd", std::string(62, 'a')},
                    SlugCase{std::string(62, 'a') + " bcd", std::string(62, 'a')}));

class RepoTest : public testing::Test {
 protected:
  zvtest::TempDir dir_;
};

TEST_F(RepoTest, RootAndBranchFromADirectory) {
  dir_.write("My Project/.git/HEAD", "ref: refs/heads/Feature/Login_Form\n");
  std::string sub = dir_.mkdir("My Project/src");
  EXPECT_EQ(RepoRoot(sub).value_or(""), dir_.join("My Project"));
  EXPECT_EQ(Branch(sub).value_or(""), "Feature/Login_Form");
  EXPECT_EQ(AppName(sub), "my-project");
  EXPECT_EQ(Deployment(sub), "feature-login-form");
}

TEST_F(RepoTest, NoRepository) {
  std::string d = dir_.mkdir("Plain Dir");
  EXPECT_FALSE(Branch(d).has_value());
  EXPECT_EQ(AppName(d), "plain-dir");
  EXPECT_EQ(Deployment(d), "");
  EXPECT_EQ(AppName("/"), "");
}

TEST_F(RepoTest, HeadForms) {
  struct Case {
    const char* head;
    const char* want;  // "" not found
  } cases[] = {
      {"ref: refs/heads/main\n", "main"},
      {"  ref: refs/heads/x/y  \n", "x/y"},
      {"0123456789abcdef0123456789abcdef01234567\n", ""},
      {"ref: refs/remotes/origin/main\n", ""},
      {"ref: refs/heads/", ""},
      {"", ""},
      // Unicode white space around the content is removed, as Go's TrimSpace does.
      {"\u00a0ref: refs/heads/main\u3000\n", "main"},
      {"\u0085\u2000ref: refs/heads/dev\u200a", "dev"},
      {"ref: refs/heads/a\u00a0b\n", "a\u00a0b"},
  };
  for (const auto& c : cases) {
    dir_.write("r/.git/HEAD", c.head);
    EXPECT_EQ(Branch(dir_.join("r")).value_or(""), c.want) << c.head;
  }
}

TEST_F(RepoTest, GitFileWithRelativeGitdir) {
  dir_.write("main/.git/worktrees/feature/HEAD", "ref: refs/heads/feature\n");
  dir_.write("wt/.git", "gitdir: ../main/.git/worktrees/feature\n");
  EXPECT_EQ(resolveGitDir(dir_.join("wt/.git")).value_or(""), dir_.join("main/.git/worktrees/feature"));
  EXPECT_EQ(Branch(dir_.join("wt")).value_or(""), "feature");
  dir_.write("abs/.git", "junk line\ngitdir: " + dir_.join("main/.git/worktrees/feature") + "/\n");
  EXPECT_EQ(Branch(dir_.join("abs")).value_or(""), "feature");
}

TEST_F(RepoTest, GitdirLineTrimsUnicodeSpace) {
  for (const char* content : {"\u3000gitdir:\u2000/somewhere\u200a\n", "\u00a0gitdir: /somewhere\u0085",
                              "junk\n\u2009gitdir:/somewhere\u202f\n"})
    EXPECT_EQ(resolveGitDir(dir_.write("u/.git", content)).value_or(""), "/somewhere") << content;
}

TEST_F(RepoTest, GitFileWithoutGitdir) {
  for (const char* content : {"nothing here\n", "gitdir:   \n", ""}) {
    dir_.write("Sub Mod/.git", content);
    EXPECT_EQ(RepoRoot(dir_.join("Sub Mod")).value_or(""), dir_.join("Sub Mod")) << content;
    EXPECT_FALSE(Branch(dir_.join("Sub Mod")).has_value()) << content;
    EXPECT_EQ(AppName(dir_.join("Sub Mod")), "sub-mod");
  }
}

TEST_F(RepoTest, OverlongLineEndsReading) {
  dir_.write("x/.git", std::string(70000, 'a') + "\ngitdir: /somewhere\n");
  EXPECT_FALSE(resolveGitDir(dir_.join("x/.git")).has_value());
}

TEST_F(RepoTest, LongGitFileWithEarlyGitdirResolves) {
  std::string filler;
  for (int i = 0; i < 2000; ++i) filler += "some comment line of filler text\n";
  dir_.write("y/.git", "gitdir: /somewhere\n" + filler);
  EXPECT_EQ(resolveGitDir(dir_.join("y/.git")).value_or(""), "/somewhere");
  dir_.write("z/.git", filler + "gitdir: /elsewhere");
  EXPECT_EQ(resolveGitDir(dir_.join("z/.git")).value_or(""), "/elsewhere");
}

// A FIFO has no writer here: reading it would wait forever.
TEST_F(RepoTest, FifoInPlaceOfGitFilesReadsAsAbsent) {
  dir_.mkdir("f/.git");
  ASSERT_EQ(::mkfifo(dir_.join("f/.git/HEAD").c_str(), 0600), 0);
  EXPECT_FALSE(Branch(dir_.join("f")).has_value());
  dir_.mkdir("g");
  ASSERT_EQ(::mkfifo(dir_.join("g/.git").c_str(), 0600), 0);
  EXPECT_FALSE(resolveGitDir(dir_.join("g/.git")).has_value());
  EXPECT_EQ(AppName(dir_.join("g")), "g");
}

}  // namespace
}  // namespace zv::detect
