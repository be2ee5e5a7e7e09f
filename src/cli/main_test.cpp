#include "cli/main.h"

#include <gtest/gtest.h>

#include "cli/root.h"
#include "tests/support/process.h"

namespace zv::cli {
namespace {

// A sink whose writes all fail, as standard output on a full disk does.
class FullWriter final : public base::Writer {
 public:
  base::Status write(std::string_view) override {
    ++writes;
    return base::newError("write: No space left on device");
  }
  int writes = 0;
};

class EntryTest : public testing::Test {
 protected:
  zvtest::TempDir dir_;
  zvtest::ScopedCwd cwd_{dir_.path()};
  zvtest::ScopedEnv endpointEnv_{"ZV_ENDPOINT", std::nullopt};
  zvtest::ScopedEnv tokenEnv_{"ZV_TOKEN", std::nullopt};
  zvtest::ScopedEnv home_{"ZV_CONFIG_HOME", dir_.join("cfg")};
  base::StringReader in_{""};
  base::StringWriter out_, err_;
};

// Every command's output goes through the entry: a write that fails fails the
// run, even where the command itself does not look at the result.
TEST_F(EntryTest, AFailedWriteOfTheOutputFailsTheRun) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"version command", {"version"}},     {"version option", {"--version"}},      {"root help", {}},
      {"help command", {"help", "deploy"}}, {"completion", {"completion", "bash"}},
  };
  for (const auto& c : cases) {
    FullWriter full;
    err_.clear();
    EXPECT_EQ(cli::Run(c.args, {&in_, &full, &err_}), 1) << c.name;
    EXPECT_GT(full.writes, 0) << c.name;
    EXPECT_EQ(err_.str(), "zv: write: No space left on device\n") << c.name;
  }
}

TEST_F(EntryTest, ACommandThatIgnoresAFailedWriteStillFails) {
  FullWriter full;
  int code = cli::Run({"quiet"}, {&in_, &full, &err_}, [](Command& root) {
    auto quiet = std::make_unique<Command>("quiet", "prints and ignores the result");
    quiet->Run = [](Command& self, const std::vector<std::string>&) -> base::Status {
      (void)self.IO().out->write("lost\n");
      return {};
    };
    root.AddCommand(std::move(quiet));
  });
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err_.str(), "zv: write: No space left on device\n");
}

TEST_F(EntryTest, TheCommandsOwnErrorWinsOverTheWriteFailure) {
  FullWriter full;
  int code = cli::Run({"both"}, {&in_, &full, &err_}, [](Command& root) {
    auto both = std::make_unique<Command>("both", "prints, then fails otherwise");
    both->Run = [](Command& self, const std::vector<std::string>&) -> base::Status {
      (void)self.IO().out->write("lost\n");
      return base::newError("something else");
    };
    root.AddCommand(std::move(both));
  });
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err_.str(), "zv: something else\n");
}

TEST_F(EntryTest, SuccessfulWritesSucceed) {
  EXPECT_EQ(cli::Run({"version"}, {&in_, &out_, &err_}), 0);
  EXPECT_EQ(out_.str().rfind("zv ", 0), 0u);
  EXPECT_EQ(err_.str(), "");
}

// The hooks given to the entry are the ones the commands call.
TEST_F(EntryTest, HooksTravelToTheCommands) {
  Hooks hooks = DefaultHooks();
  std::string version;
  hooks.runSelfUpdate = [&](Command&, const Settings&, const std::string& v) -> base::Status {
    version = v;
    return base::newError("no update today");
  };
  EXPECT_EQ(cli::Run({"-U"}, {&in_, &out_, &err_}, {}, hooks), 1);
  EXPECT_EQ(version, currentBuildStamp().Version);
  EXPECT_EQ(err_.str(), "zv: no update today\n");
}

TEST(DefaultHooks, EveryHookIsSet) {
  Hooks h = DefaultHooks();
  EXPECT_TRUE(h.isInteractive);
  EXPECT_TRUE(h.sleep);
  EXPECT_TRUE(h.openBrowser);
  EXPECT_TRUE(h.deploy.submit);
  EXPECT_TRUE(h.deploy.forwardImages);
  EXPECT_TRUE(h.runSelfUpdate);
  base::StringReader in("");
  base::StringWriter out;
  Command cmd("zv", "");
  cmd.SetIO({&in, &out, &out});
  EXPECT_FALSE(h.isInteractive(cmd));  // not an operating-system terminal
  Settings s;
  s.channel = "beta";  // refused before any request is made
  EXPECT_EQ(h.runSelfUpdate(cmd, s, "1.0.0").error().message(),
            "\"beta\" is not a channel; zv publishes stable and dev");
  auto err = h.openBrowser("file:///etc/passwd");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "not a web address: \"file:///etc/passwd\"");
}

}  // namespace
}  // namespace zv::cli
