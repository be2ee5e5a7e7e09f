#include "cli/resolve.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "cli/root.h"
#include "tests/support/process.h"

namespace zv::cli {
namespace {

class ResolveTest : public testing::Test {
 protected:
  void SetUp() override {
    cmd_.Flags().String(&app_, "app", "", "", "");
    cmd_.Flags().String(&deployment_, "deployment", "", "", "");
  }
  void given(const char* name) { cmd_.Flags().Lookup(name)->changed = true; }

  zvtest::TempDir dir_;
  Command cmd_{"deploy", ""};
  std::string app_, deployment_;
  Settings settings_;
};

using Named = std::pair<std::string, std::string>;

TEST_F(ResolveTest, FromTheWorkingTree) {
  dir_.write("My Project/.git/HEAD", "ref: refs/heads/Feature/Login_Form\n");
  zvtest::ScopedCwd cwd(dir_.mkdir("My Project/src"));
  EXPECT_EQ(resolveApp(cmd_, settings_, ""), (Named{"my-project", "directory"}));
  EXPECT_EQ(resolveDeployment(cmd_, settings_, ""), (Named{"feature-login-form", "branch"}));
}

TEST_F(ResolveTest, ProjectFileBeatsTheTree) {
  dir_.write("r/.git/HEAD", "ref: refs/heads/main\n");
  zvtest::ScopedCwd cwd(dir_.join("r"));
  settings_.project.App = "From File";
  settings_.project.Deployment = "prod";
  EXPECT_EQ(resolveApp(cmd_, settings_, ""), (Named{"From File", "project file"}));
  EXPECT_EQ(resolveDeployment(cmd_, settings_, ""), (Named{"prod", "project file"}));
}

TEST_F(ResolveTest, FlagWinsEvenWhenEmpty) {
  settings_.project.App = "proj";
  given("app");
  given("deployment");
  EXPECT_EQ(resolveApp(cmd_, settings_, ""), (Named{"", "flag"}));
  EXPECT_EQ(resolveApp(cmd_, settings_, "My App"), (Named{"My App", "flag"}));
  EXPECT_EQ(resolveDeployment(cmd_, settings_, "x"), (Named{"x", "flag"}));
}

TEST_F(ResolveTest, NoRepositoryNoBranch) {
  zvtest::ScopedCwd cwd(dir_.mkdir("plain"));
  EXPECT_EQ(resolveApp(cmd_, settings_, ""), (Named{"plain", "directory"}));
  EXPECT_EQ(resolveDeployment(cmd_, settings_, ""), (Named{"", ""}));
}

TEST_F(ResolveTest, FileSystemRootHasNoName) {
  zvtest::ScopedCwd cwd("/");
  if (std::filesystem::exists("/.git")) GTEST_SKIP();
  EXPECT_EQ(resolveApp(cmd_, settings_, ""), (Named{"", ""}));
}

TEST(Annotate, Suffixes) {
  EXPECT_EQ(annotate("project file"), "  (from .zv.yml)");
  EXPECT_EQ(annotate("directory"), "  (from directory)");
  EXPECT_EQ(annotate("branch"), "  (from branch)");
  EXPECT_EQ(annotate("flag"), "");
  EXPECT_EQ(annotate(""), "");
}

}  // namespace
}  // namespace zv::cli
