// The credential store on Windows: the same ladder with drive-letter paths and
// %USERPROFILE% for ~, and the same bytes, saved and read back through the
// Windows file calls.
#include <windows.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/env.h"
#include "base/file_info.h"
#include "base/files.h"
#include "base/fs.h"
#include "base/user_dirs.h"
#include "zvclient/config/credentials.h"

namespace zvclient::config {
namespace {

// Sets (or with nullopt removes) a variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (auto old = base::LookupEnv(name_)) old_ = *old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& v) {
    ::SetEnvironmentVariableA(name_.c_str(), v ? v->c_str() : nullptr);
  }
  std::string name_;
  std::optional<std::string> old_;
};

TEST(PathWin32Test, Ladder) {
  ScopedEnv profile("USERPROFILE", "C:\\Users\\u");
  {
    ScopedEnv a("ZV_CONFIG_HOME", "C:\\z\\");
    ScopedEnv b("XDG_CONFIG_HOME", "C:\\x");
    EXPECT_EQ(Path().value(), "C:\\z\\credentials.json");
  }
  {
    ScopedEnv a("ZV_CONFIG_HOME", std::nullopt);
    ScopedEnv b("XDG_CONFIG_HOME", "D:\\x\\y");
    EXPECT_EQ(Path().value(), "D:\\x\\y\\zv\\credentials.json");
  }
  {
    ScopedEnv a("ZV_CONFIG_HOME", std::nullopt);
    ScopedEnv b("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(Path().value(), "C:\\Users\\u\\.config\\zv\\credentials.json");
  }
  {
    // A path without a drive is relative to the current drive's root on
    // Windows: refused like any relative one.
    ScopedEnv a("ZV_CONFIG_HOME", "\\cfg");
    auto p = Path();
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(
        p.error().message(),
        "$ZV_CONFIG_HOME is \"\\\\cfg\", a relative path: set it to an absolute directory, or unset it");
  }
}

TEST(CredentialsWin32Test, SavedBytesReadBack) {
  auto made = base::MakeTempDir(base::TempDirectory(), "zv-cred-");
  ASSERT_TRUE(made.ok()) << made.error().message();
  const std::string dir = *made;
  {
    ScopedEnv home("ZV_CONFIG_HOME", dir + "\\cfg");
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    auto c = Load();
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_TRUE(c->Tokens.empty());
    ASSERT_TRUE(c->SetToken("  HTTPS://Api.Example.COM//", "tok-1").ok());
    auto again = Load();
    ASSERT_TRUE(again.ok());
    ASSERT_TRUE(again->SetToken("http://127.0.0.1:8080", "tok-2").ok());
    auto bytes = base::ReadRegularFile(base::Context::Background(), dir + "\\cfg\\credentials.json", 1 << 20);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    EXPECT_EQ(*bytes,
              "{\n  \"tokens\": {\n    \"http://127.0.0.1:8080\": \"tok-2\",\n"
              "    \"https://api.example.com\": \"tok-1\"\n  }\n}\n");
    auto last = Load();
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(last->Token("https://api.example.com/"), "tok-1");
    EXPECT_EQ(last->Token("HTTP://127.0.0.1:8080"), "tok-2");
  }
  base::RemoveTree(dir);
}

}  // namespace
}  // namespace zvclient::config
