// The built zv as a child process: help and version lines, the root command's
// own failures, project-file failures and the parser's failures, each with its
// exact message on standard error and its exit status.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

// Each case runs zv in its own directory with its own configuration home and
// none of the caller's zv variables.
class ZvTest : public testing::Test {
 protected:
  zvtest::TempDir dir_;
  std::string cwd_ = dir_.path();

  zvtest::RunOptions opts(std::vector<std::string> args) const {
    return zvtest::RunOptions()
        .withArgs(std::move(args))
        .withCwd(cwd_)
        .withEnv("HOME", dir_.path())
        .withEnv("ZV_CONFIG_HOME", dir_.join("cfg"))
        .withoutEnv("ZV_ENDPOINT")
        .withoutEnv("ZV_TOKEN")
        .withoutEnv("XDG_CONFIG_HOME")
        .withTimeout(30s);
  }
  zvtest::RunResult zv(std::vector<std::string> args) const { return zvtest::RunProgram(ZV_BINARY, opts(std::move(args))); }
};

TEST_F(ZvTest, VersionLines) {
  auto r = zv({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("zv version ") + ZV_STAMP_TEXT + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(zv({"-v"}).out, r.out);
  auto v = zv({"version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, std::string("zv ") + ZV_STAMP_TEXT + "\n");
}

TEST_F(ZvTest, PinnedStampPrintsExactly) {
  if (std::string(ZV_STAMP_TEXT) != "1.4.2-snapshot-0a1b2c3 (commit 0a1b2c3, built 2030-01-02T03:04:05Z)")
    GTEST_SKIP() << "built without the pinned stamp (-DZV_VERSION=1.4.2-snapshot-0a1b2c3 -DZV_COMMIT=0a1b2c3 "
                    "-DZV_BUILD_TIME=2030-01-02T03:04:05Z)";
  EXPECT_EQ(zv({"--version"}).out, "zv version 1.4.2-snapshot-0a1b2c3 (commit 0a1b2c3, built 2030-01-02T03:04:05Z)\n");
  EXPECT_EQ(zv({"version"}).out, "zv 1.4.2-snapshot-0a1b2c3 (commit 0a1b2c3, built 2030-01-02T03:04:05Z)\n");
}

TEST_F(ZvTest, NoArgumentsPrintsHelp) {
  auto r = zv({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("zv packages a project's docker-compose file and build contexts\n"
                        "and uploads them to Zarvo as a new Deployment.\n\nUsage:\n",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("  -f, --file strings "), std::string::npos);
  EXPECT_NE(r.out.find(std::string("target ") + ZV_STAGING_ENDPOINT +
                       " (tokens are per endpoint, so this needs its own zv login)"),
            std::string::npos);
  auto help = zv({"--help"});
  EXPECT_EQ(help.out, r.out);
  // Subcommands in name order.
  size_t completion = r.out.find("\n  completion "), helpCmd = r.out.find("\n  help "),
         version = r.out.find("\n  version ");
  ASSERT_NE(version, std::string::npos);
  EXPECT_LT(completion, helpCmd);
  EXPECT_LT(helpCmd, version);
}

TEST_F(ZvTest, HelpCommand) {
  auto r = zv({"help", "version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Print version information\n\nUsage:\n  zv version [flags]\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("Global Flags:"), std::string::npos);
}

struct Failure {
  const char* name;
  std::vector<std::string> args;
  std::string err;
};

class ZvFailure : public ZvTest, public testing::WithParamInterface<Failure> {};

TEST_P(ZvFailure, PrintsOnceAndExits1) {
  auto r = zv(GetParam().args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zv: " + GetParam().err + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZvFailure,
    testing::Values(
        Failure{"channel_without_update", {"--channel", "dev"},
                "--channel says where an update comes from; ask for one with `zv -U --channel dev` or `zv update "
                "--channel dev`"},
        Failure{"staging_and_endpoint", {"--staging", "--endpoint", "https://example.com", "version"},
                "--staging and --endpoint both set an endpoint; pass one or the other"},
        Failure{"staging_and_empty_endpoint", {"version", "--endpoint=", "--staging"},
                "--staging and --endpoint both set an endpoint; pass one or the other"},
        Failure{"unknown_command", {"deploi"},
                "unknown command \"deploi\" for \"zv\" \u2014 did you mean \"deploy\"?"},
        Failure{"unknown_flag", {"--bogus"}, "unknown flag: --bogus"},
        Failure{"unknown_shorthand", {"version", "-x"}, "unknown shorthand flag: 'x' in -x"},
        Failure{"missing_value", {"version", "--token"}, "flag needs an argument: --token"},
        Failure{"root_only_option_on_subcommand", {"version", "--update"}, "unknown flag: --update"},
        Failure{"positional_where_none", {"version", "extra"}, "unknown command \"extra\" for \"zv version\""},
        Failure{"missing_config", {"--config", "nope.yml", "version"},
                "read nope.yml: open nope.yml: No such file or directory"},
        Failure{"completion_shell", {"completion", "tcsh"}, "unknown shell \"tcsh\": choose bash, zsh or fish"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZvTest, StagingWithEnvironmentEndpointIsFine) {
  auto o = opts({"--staging", "version"}).withEnv("ZV_ENDPOINT", "https://env.example");
  auto r = zvtest::RunProgram(ZV_BINARY, o);
  EXPECT_EQ(r.status, 0) << r.err;
}

struct ProjectFailure {
  const char* name;
  // Paths relative to the test's directory; zv runs in its subdirectory "work".
  std::vector<std::pair<std::string, std::string>> files;
  std::string err;  // "%s" stands for the working directory
};

class ZvProjectFailure : public ZvTest, public testing::WithParamInterface<ProjectFailure> {};

TEST_P(ZvProjectFailure, StopsBeforeTheCommand) {
  cwd_ = dir_.mkdir("work");
  for (const auto& [rel, content] : GetParam().files) dir_.write(rel, content);
  auto r = zv({"version"});
  std::string want = GetParam().err;
  for (size_t at; (at = want.find("%s")) != std::string::npos;) want.replace(at, 2, cwd_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zv: " + want + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZvProjectFailure,
    testing::Values(
        ProjectFailure{"unknown_key", {{"work/.zv.yml", "app: web\nservices:\n  web: {}\n"}},
                       "parse %s/.zv.yml: line 2: unknown key \"services\""},
        ProjectFailure{"unknown_protection_key", {{"work/.zv.yaml", "protection:\n  user: x\n"}},
                       "parse %s/.zv.yaml: line 2: unknown key \"user\" under \"protection\""},
        ProjectFailure{"both_names", {{"work/.zv.yml", ""}, {"work/.zv.yaml", "app: x\n"}},
                       "both .zv.yml and .zv.yaml exist in %s: keep one"},
        ProjectFailure{"files_mapping", {{"work/.zv.yml", "files:\n  a: b\n"}},
                       "parse %s/.zv.yml: line 2: expected a string or a list of strings"},
        ProjectFailure{"files_and_file", {{"work/.zv.yml", "files: [a.yml]\nfile: b.yml\n"}},
                       "parse %s/.zv.yml: set either `files` or `file`, not both"},
        ProjectFailure{"wrong_kind", {{"work/.zv.yml", "dry-run: often\n"}},
                       "parse %s/.zv.yml: line 1: \"dry-run\" must be true or false"},
        ProjectFailure{"syntax", {{"work/.zv.yml", "app: [web\n"}},
                       "parse %s/.zv.yml: yaml: line 2: end of sequence flow not found"},
        ProjectFailure{"broken_below_good", {{".zv.yml", "app: fine\n"}, {"work/.zv.yml", "app: {a: 1}\n"}},
                       "parse %s/.zv.yml: line 1: \"app\" must be a string"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZvTest, BrokenCredentialFileIsLeftAlone) {
  std::string broken = "{\"tokens\": {";
  dir_.write("cfg/credentials.json", broken);
  auto r = zv({"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir_.read("cfg/credentials.json").value_or(""), broken);
}

TEST_F(ZvTest, BashCompletionCompletesCommands) {
  if (zvtest::RunProgram("bash", {"-c", "true"}).status != 0) GTEST_SKIP() << "no bash";
  auto script = zv({"completion", "bash"});
  ASSERT_EQ(script.status, 0);
  dir_.write("zv.bash", script.out);
  std::string bin = ZV_BINARY;
  dir_.write("bin/zv", "#!/bin/sh\nexec '" + bin + "' \"$@\"\n", 0755);
  auto o = opts({"-c", "source ./zv.bash; COMP_WORDS=(zv ver); COMP_CWORD=1; _zv_complete; echo \"${COMPREPLY[*]}\"; "
                       "COMP_WORDS=(zv version --con); COMP_CWORD=2; _zv_complete; echo \"${COMPREPLY[*]}\""})
               .withEnv("PATH", dir_.join("bin") + ":/usr/bin:/bin");
  auto r = zvtest::RunProgram("bash", o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "version\n--config\n");
}

TEST_F(ZvTest, ParserOutputNeverMixesIntoStdout) {
  auto r = zv({"version", "--bogus", "--help"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
}

}  // namespace
