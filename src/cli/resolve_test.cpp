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
    settings() = Settings{};
    cmd_.Flags().String(&app_, "app", "", "", "");
    cmd_.Flags().String(&deployment_, "deployment", "", "", "");
  }
  void TearDown() override { settings() = Settings{}; }
  void given(const char* name) { cmd_.Flags().Lookup(name)->changed = true; }

  zvtest::TempDir dir_;
  Command cmd_{"deploy", ""};
  std::string app_, deployment_;
};

using Named = std::pair<std::string, std::string>;

TEST_F(ResolveTest, FromTheWorkingTree) {
  dir_.write("My Project/.git/HEAD", "ref: refs/heads/Feature/Login_Form\n");
  zvtest::ScopedCwd cwd(dir_.mkdir("My Project/src"));
  EXPECT_EQ(resolveApp(cmd_, ""), (Named{"my-project", "directory"}));
  EXPECT_EQ(resolveDeployment(cmd_, ""), (Named{"feature-login-form", "branch"}));
}

TEST_F(ResolveTest, ProjectFileBeatsTheTree) {
  dir_.write("r/.git/HEAD", "ref: refs/heads/main\n");
  zvtest::ScopedCwd cwd(dir_.join("r"));
  settings().project.App = "From File";
  settings().project.Deployment = "prod";
  EXPECT_EQ(resolveApp(cmd_, ""), (Named{"From File", "project file"}));
  EXPECT_EQ(resolveDeployment(cmd_, ""), (Named{"prod", "project file"}));
}

TEST_F(ResolveTest, FlagWinsEvenWhenEmpty) {
  settings().project.App = "proj";
  given("app");
  given("deployment");
  EXPECT_EQ(resolveApp(cmd_, ""), (Named{"", "flag"}));
  EXPECT_EQ(resolveApp(cmd_, "My App"), (Named{"My App", "flag"}));
  EXPECT_EQ(resolveDeployment(cmd_, "x"), (Named{"x", "flag"}));
}

TEST_F(ResolveTest, NoRepositoryNoBranch) {
  zvtest::ScopedCwd cwd(dir_.mkdir("plain"));
  EXPECT_EQ(resolveApp(cmd_, ""), (Named{"plain", "directory"}));
  EXPECT_EQ(resolveDeployment(cmd_, ""), (Named{"", ""}));
}

TEST_F(ResolveTest, FileSystemRootHasNoName) {
  zvtest::ScopedCwd cwd("/");
  if (std::filesystem::exists("/.git")) GTEST_SKIP();
  EXPECT_EQ(resolveApp(cmd_, ""), (Named{"", ""}));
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
