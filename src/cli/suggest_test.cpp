// The "did you mean" of the parser's unknown-command and unknown-flag errors:
// the distance, the nearest candidate, and the lines the entry prints.
#include <gtest/gtest.h>

#include "cli/command_internal.h"
#include "cli/main.h"
#include "tests/support/process.h"

namespace zv::cli {
namespace {

TEST(EditDistance, Table) {
  struct Case {
    const char* a;
    const char* b;
    size_t want;
  } cases[] = {
      {"", "", 0},
      {"deploy", "deploy", 0},
      {"deplyo", "deploy", 1},
      {"deploi", "deploy", 1},
      {"dploy", "deploy", 1},
      {"deployy", "deploy", 1},
      {"dpeloy", "deploy", 1},
      {"dpelyo", "deploy", 2},
      {"", "apps", 4},
      {"stop", "start", 3},
      {"logs", "login", 2},
      {"abc", "xyz", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(editDistance(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(editDistance(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

TEST(Closest, Table) {
  const std::vector<std::string> commands = {"apps",    "balance", "deploy", "limits", "login",   "logs",
                                             "service", "start",   "stop",   "token",  "version", "whoami"};
  struct Case {
    const char* word;
    const char* want;
  } cases[] = {
      {"deplyo", "deploy"},   {"deploi", "deploy"}, {"aps", "apps"},       {"whomai", "whoami"},
      {"verison", "version"}, {"tokn", "token"},    {"srvice", "service"}, {"limit", "limits"},
      {"logn", "login"},      {"log", "logs"},      {"stat", "start"},     {"stpo", "stop"},
      {"xyzzy", ""},          {"deploy", ""},       {"balanceeee", ""},    {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(closest(c.word, commands), c.want) << c.word;
}

TEST(Closest, ATieGoesToTheFirstCandidate) {
  EXPECT_EQ(closest("stap", {"stop", "step"}), "stop");
  EXPECT_EQ(closest("stap", {"step", "stop"}), "step");
}

class SuggestTest : public testing::Test {
 protected:
  zvtest::TempDir dir_;
  zvtest::ScopedCwd cwd_{dir_.path()};
  zvtest::ScopedEnv endpointEnv_{"ZV_ENDPOINT", std::nullopt};
  zvtest::ScopedEnv tokenEnv_{"ZV_TOKEN", std::nullopt};
  zvtest::ScopedEnv home_{"ZV_CONFIG_HOME", dir_.join("cfg")};
};

TEST_F(SuggestTest, TheParsersErrorLine) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"deplyo"}, "zv: unknown command \"deplyo\" for \"zv\" \u2014 did you mean \"deploy\"?\n"},
      {{"service", "lsit"},
       "zv: unknown command \"lsit\" for \"zv service\" \u2014 did you mean \"list\"?\n"},
      {{"token", "creat"},
       "zv: unknown command \"creat\" for \"zv token\" \u2014 did you mean \"create\"?\n"},
      {{"frobnicate"}, "zv: unknown command \"frobnicate\" for \"zv\"\n"},
      {{"deploy", "--dyr-run"}, "zv: unknown flag: --dyr-run \u2014 did you mean \"--dry-run\"?\n"},
      {{"apps", "--jsno"}, "zv: unknown flag: --jsno \u2014 did you mean \"--json\"?\n"},
      {{"whoami", "--tokne", "x"}, "zv: unknown flag: --tokne \u2014 did you mean \"--token\"?\n"},
      {{"version", "--bogus"}, "zv: unknown flag: --bogus\n"},
      // A local option of another command is not offered.
      {{"version", "--detach"}, "zv: unknown flag: --detach\n"},
      // A pasted token is never echoed, nor anything near it.
      {{"zvt_0123456789abcdef"},
       "zv: unexpected argument for \"zv\" (not shown: it looks like an API token)\n"},
  };
  for (const auto& c : cases) {
    base::StringReader in("");
    base::StringWriter out, err;
    EXPECT_EQ(cli::Run(c.args, {&in, &out, &err}), 1) << c.args[0];
    EXPECT_EQ(err.str(), c.err) << c.args[0];
    EXPECT_EQ(out.str(), "") << c.args[0];
  }
}

}  // namespace
}  // namespace zv::cli
