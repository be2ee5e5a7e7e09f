#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/browser.h"
#include "base/child.h"
#include "base/env.h"
#include "base/process.h"
#include "base/random.h"
#include "base/wide_win32.h"

namespace base {
namespace {

// Sets a variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)), old_(LookupEnv(name_)) {
    ::_putenv_s(name_.c_str(), value.c_str());
  }
  ~ScopedEnv() { ::_putenv_s(name_.c_str(), old_ ? old_->c_str() : ""); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class LookPathWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    unsigned char r[8];
    ASSERT_EQ(RandomBytes(r, sizeof r), 0);
    std::wstring name = L"zv-path-";
    for (unsigned char c : r) name += static_cast<wchar_t>(L'a' + c % 26);
    dir_ = std::filesystem::temp_directory_path() / name;
    ASSERT_TRUE(std::filesystem::create_directory(dir_));
    for (const wchar_t* f : {L"tool.exe", L"script.cmd", L"data.txt"}) std::ofstream(dir_ / f) << "x";
    ASSERT_TRUE(std::filesystem::create_directory(dir_ / L"folder.exe"));
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir() const { return Narrow(dir_.wstring()); }

  std::filesystem::path dir_;
};

TEST_F(LookPathWin32, TriesTheExtensionsOfPATHEXTInEachFolderOfPATH) {
  ScopedEnv path("PATH", "C:\\zv-no-such-folder;" + dir());
  ScopedEnv ext("PATHEXT", ".EXE;.CMD");
  const std::string d = dir() + "\\";
  struct Case {
    std::string program;
    std::string want;
  } cases[] = {
      {"tool", d + "tool.EXE"},
      {"tool.exe", d + "tool.exe"},
      {"script", d + "script.CMD"},
      {d + "tool", d + "tool.EXE"},
      {"data", ""},
      {"data.txt", ""},  // not an extension of PATHEXT
      {"folder", ""},    // a folder is no program
      {"missing", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(LookPath(c.program), c.want) << c.program;
}

// cmd.exe would parse a batch file's command line by rules no quoting of
// ours can meet: a batch file found for a program is never started.
TEST_F(LookPathWin32, BatchFilesFoundForAProgramAreRefused) {
  ScopedEnv path("PATH", dir());
  ScopedEnv ext("PATHEXT", ".EXE;.CMD");
  const std::string script = dir() + "\\script.CMD";
  const std::string want = "exec: \"script\": " + script + " is a batch file, which zv does not run";
  ChildCommand cmd;
  cmd.program = "script";
  cmd.args = {"\"&calc"};
  cmd.env = Environ();
  auto child = Child::Start(cmd);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().message(), want);
  auto detached = StartDetached("script", {});
  ASSERT_FALSE(detached.ok());
  EXPECT_EQ(detached.error().message(), want);
}

TEST(EnvironWin32, DropsNamesWhateverTheirCase) {
  ScopedEnv drop("ZV_TEST_DROPPED", "1");
  auto has = [](const std::vector<std::string>& env) {
    for (const std::string& e : env)
      if (e.starts_with("ZV_TEST_DROPPED=")) return true;
    return false;
  };
  EXPECT_TRUE(has(Environ()));
  EXPECT_FALSE(has(Environ({"zv_test_dropped"})));
}

TEST(StartDetachedWin32, StartsAProgramOrSaysItIsNotThere) {
  EXPECT_TRUE(StartDetached("cmd", {"/c", "exit", "0"}).ok());
  auto missing = StartDetached("zv-no-such-program", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "exec: \"zv-no-such-program\": executable file not found in $PATH");
  EXPECT_EQ(OpenInBrowser("file:///C:/x").message(), "not a web address: \"file:///C:/x\"");
}

}  // namespace
}  // namespace base
