// The built zv as a child process, for what every command shares: a failed
// write of standard output fails the run, help never shows the password of
// ZV_ENDPOINT, outside text reaches the terminal with its control characters
// escaped, and the plan's notes about what zv does not read.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/platform_child.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

class OutputTest : public testing::Test {
 protected:
  zvtest::TempDir dir_;

  zvtest::RunOptions opts(std::vector<std::string> args) const {
    return zvtest::RunOptions()
        .withArgs(std::move(args))
        .withCwd(dir_.path())
        .withEnv("HOME", dir_.path())
        .withEnv("ZV_CONFIG_HOME", dir_.join("cfg"))
        .withoutEnv("ZV_ENDPOINT")
        .withoutEnv("ZV_TOKEN")
        .withoutEnv("XDG_CONFIG_HOME")
        .withoutEnv("COMPOSE_PROJECT_NAME")
        .withoutEnv("COMPOSE_PROFILES")
        .withoutEnv("CI")
        .withTimeout(30s);
  }
  zvtest::RunResult zv(std::vector<std::string> args) const {
    return zvtest::RunProgram(ZV_BINARY, opts(std::move(args)));
  }
  // zv with its standard output on /dev/full: every write fails with ENOSPC.
  zvtest::RunResult zvIntoFullDisk(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-c", "exec \"$0\" \"$@\" > /dev/full", ZV_BINARY});
    return zvtest::RunProgram("/bin/sh", opts(std::move(args)));
  }
};

struct FullCase {
  const char* name;
  std::vector<std::string> args;
};

class OutputOnFullDisk : public OutputTest, public testing::WithParamInterface<FullCase> {};

TEST_P(OutputOnFullDisk, FailsWithStatusOne) {
  dir_.write("compose.yaml", "name: demo\nservices:\n  db:\n    image: postgres\n");
  auto r = zvIntoFullDisk(GetParam().args);
  EXPECT_EQ(r.status, 1) << r.err << r.startError;
  EXPECT_EQ(r.err, "zv: write: No space left on device\n");
}

INSTANTIATE_TEST_SUITE_P(Commands, OutputOnFullDisk,
                         testing::Values(FullCase{"VersionCommand", {"version"}},
                                         FullCase{"VersionOption", {"--version"}}, FullCase{"RootHelp", {}},
                                         FullCase{"HelpCommand", {"help", "apps"}},
                                         FullCase{"CommandHelp", {"deploy", "--help"}},
                                         FullCase{"Completion", {"completion", "zsh"}},
                                         FullCase{"DryRun", {"deploy", "--dry-run", "--app", "x"}}),
                         [](const testing::TestParamInfo<FullCase>& i) { return std::string(i.param.name); });

// Started with standard descriptors closed, zv's own descriptors never take
// their numbers: output written there goes nowhere instead of failing.
struct ClosedCase {
  const char* name;
  const char* redirect;  // for /bin/sh
  std::vector<std::string> args;
};

class ClosedDescriptors : public OutputTest, public testing::WithParamInterface<ClosedCase> {};

TEST_P(ClosedDescriptors, RunAsIfTheyWereNull) {
  dir_.write("compose.yaml", "name: demo\nservices:\n  web:\n    build: ./web\n");
  dir_.write("web/Dockerfile", "FROM scratch\n");
  std::vector<std::string> args = {"-c", std::string("exec \"$0\" \"$@\" ") + GetParam().redirect, ZV_BINARY};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  auto r = zvtest::RunProgram("/bin/sh", opts(std::move(args)));
  EXPECT_EQ(r.status, 0) << r.err << r.startError;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClosedDescriptors,
    testing::Values(ClosedCase{"StdoutVersion", ">&-", {"version"}},
                    ClosedCase{"StdoutDryRun", ">&-", {"deploy", "--dry-run", "--app", "x"}},
                    ClosedCase{"AllThree", "<&- >&- 2>&-", {"deploy", "--dry-run", "--app", "x"}}),
    [](const testing::TestParamInfo<ClosedCase>& i) { return std::string(i.param.name); });

// A reader that went away is a failed write (status 1, the error on standard
// error), not a death by SIGPIPE.
TEST_F(OutputTest, AClosedPipeIsAFailedWrite) {
  dir_.write("compose.yaml", "name: demo\nservices:\n  db:\n    image: postgres\n");
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"version"}, {"deploy", "--dry-run", "--app", "x"}, {"completion", "bash"}}) {
    args.insert(args.begin(), {"-c",
                               // Python ignores SIGPIPE, and an exec keeps that.
                               "import os, signal, sys\n"
                               "signal.signal(signal.SIGPIPE, signal.SIG_DFL)\n"
                               "r, w = os.pipe()\n"
                               "os.close(r)\n"
                               "os.dup2(w, 1)\n"
                               "os.execv(sys.argv[1], sys.argv[1:])\n",
                               ZV_BINARY});
    auto r = zvtest::RunProgram("python3", opts(args));
    EXPECT_FALSE(r.signaled) << r.signal;
    EXPECT_EQ(r.status, 1) << r.err << r.startError;
    EXPECT_EQ(r.err, "zv: write: Broken pipe\n");
  }
}

TEST_F(OutputTest, NoHelpShowsThePasswordOfTheEndpoint) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"--help"},
                                                                             {},
                                                                             {"help"},
                                                                             {"deploy", "--help"},
                                                                             {"apps", "-h"},
                                                                             {"help", "balance"},
                                                                             {"credit", "--help"},
                                                                             {"limits", "--help"},
                                                                             {"version", "--help"},
                                                                             {"completion", "--help"},
                                                                             {"help", "help"}}) {
    auto o = opts(args).withEnv("ZV_ENDPOINT", "https://user:s3cret@host.example");
    auto r = zvtest::RunProgram(ZV_BINARY, o);
    EXPECT_EQ(r.status, 0) << testing::PrintToString(args) << r.err;
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << testing::PrintToString(args) << r.out;
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << testing::PrintToString(args) << r.err;
    EXPECT_NE(r.out.find("platform API base URL (default \"https://user:xxxxx@host.example\")"),
              std::string::npos)
        << testing::PrintToString(args) << r.out;
  }
}

// A cloned repository's .zv.yml and directory names cannot move the cursor,
// clear the screen or forge a line of the plan.
TEST_F(OutputTest, ThePlanEscapesControlCharacters) {
  dir_.write("compose.yaml", "name: demo\nservices:\n  web:\n    build: \"./c\\e[2J\\rx\"\n");
  dir_.write("c\x1b[2J\rx/Dockerfile", "FROM scratch\n");
  dir_.write(".zv.yml",
             "app: \"sh\\e]0;pwned\\aop\"\n"
             "deployment: \"main\\r\\nfake\"\n"
             "endpoint: \"http://127.0.0.1:9/\\e[31m\"\n");
  auto r = zv({"deploy", "--dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (char c : {'\x1b', '\r', '\a'}) EXPECT_EQ(r.out.find(c), std::string::npos) << int(c) << r.out;
  EXPECT_EQ(r.out.rfind("Application:  sh\\x1b]0;pwned\\aop  (from .zv.yml)\n"
                        "Deployment:   main\\r\\nfake  (from .zv.yml)\n"
                        "Endpoint:     http://127.0.0.1:9/\\x1b[31m\n",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("  build web              c\\x1b[2J\\rx  sha256:"), std::string::npos) << r.out;
}

TEST(AppsOutput, PlatformFieldsAreEscaped) {
  std::string state =
      R"({"identity":{"username":"ada","email":"ada@example.com","displayName":"Ada"},)"
      R"("organizations":[{"slug":"ac\u001b[2Jme","name":"Acme","role":"own\rer"}],)"
      R"("applications":[{"slug":"sh\u0007op","name":"Shop","organization":"ac\u001b[2Jme","deployments":[{"name":"ma\u001b]0;x\u0007in"}],)"
      R"("revisions":[{"id":"r1","deployment":"ma\u001b]0;x\u0007in","sequence":1,"status":"failed",)"
      R"("statusReason":"out of \u001b[31mmemory\r\nfake line","failure":{"reference":"bld\u009b1","url":"https://x.example/\u001b[1m"}}]}],)"
      R"("services":[],"engines":[],"tokens":[]})";
  zve2e::Platform p(state);
  ASSERT_FALSE(p.url().empty());
  auto r = zve2e::runZv(p, {"apps"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (char c : {'\x1b', '\r', '\a'}) EXPECT_EQ(r.out.find(c), std::string::npos) << int(c) << r.out;
  EXPECT_EQ(r.out.find("\u009b"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ac\\x1b[2Jme  (own\\rer)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\u2514\u2500\u2500 sh\\aop\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" ma\\x1b]0;x\\ain  failed (#1)\n"), std::string::npos) << r.out;
  // The reason is wrapped at white space (the CR LF splits it), then escaped.
  EXPECT_NE(r.out.find("        out of \\x1b[31mmemory fake line\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("        bld\\u009b1 \u2014 https://x.example/\\x1b[1m\n"), std::string::npos)
      << r.out;
}

constexpr const char* kTagWarning =
    "warning: variable TAG is not set and is interpolated as an empty string (first use: compose.yaml:4)\n";
constexpr const char* kEnvNote =
    "note: .env is not used for ${\u2026} interpolation \u2014 zv interpolates from the process environment "
    "only; "
    "export TAG or pass it in the environment\n";
constexpr const char* kProfilesNote =
    "note: COMPOSE_PROFILES is ignored \u2014 pass --profile to deploy a profile\n";
// Without a token and with no input to paste one from, the submission stops at its first step.
constexpr const char* kNoUpload =
    "zv: no API token: run `zv login`, pass --token, set $ZV_TOKEN, or put `token:` in .zv.yml: EOF\n";

struct NoteCase {
  const char* name;
  bool dotEnv;
  const char* profiles;  // COMPOSE_PROFILES, nullptr for unset
  std::vector<std::string> args;
  std::string notes;
  const char* image = "nginx:${TAG:-1}";  // web's image
};

class PlanNotes : public OutputTest, public testing::WithParamInterface<NoteCase> {};

TEST_P(PlanNotes, OnStandardErrorWithAndWithoutDryRun) {
  const NoteCase& c = GetParam();
  dir_.write("compose.yaml", std::string("name: demo\nservices:\n  web:\n    image: ") + c.image +
                                 "\n  db:\n    image: postgres\n    profiles: [debug]\n");
  if (c.dotEnv) dir_.write(".env", "TAG=2\n");
  for (bool dryRun : {true, false}) {
    SCOPED_TRACE(dryRun ? "dry run" : "submission");
    std::vector<std::string> args = {"deploy", "--app", "x"};
    if (dryRun) args.push_back("--dry-run");
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto o = opts(args).withoutEnv("TAG");
    if (c.profiles) o.withEnv("COMPOSE_PROFILES", c.profiles);
    auto r = zvtest::RunProgram(ZV_BINARY, o);
    EXPECT_EQ(r.status, dryRun ? 0 : 1) << r.err;
    EXPECT_EQ(r.err, c.notes + (dryRun ? "" : kNoUpload));
    EXPECT_EQ(r.out.find("note:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Services:     "), std::string::npos) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlanNotes,
    testing::Values(
        NoteCase{"Neither", false, nullptr, {}, ""},
        // A .env is told of only when interpolation needed one of its variables.
        NoteCase{"DotEnvNotNeeded", true, nullptr, {}, ""},
        NoteCase{"DotEnv", true, nullptr, {}, std::string(kTagWarning) + kEnvNote, "nginx${TAG}"},
        NoteCase{"UnsetWithoutDotEnv", false, nullptr, {}, kTagWarning, "nginx${TAG}"},
        NoteCase{"ComposeProfiles", false, "debug", {}, kProfilesNote},
        NoteCase{
            "Both", true, "debug", {}, std::string(kProfilesNote) + kTagWarning + kEnvNote, "nginx${TAG}"},
        NoteCase{"ProfileOptionGiven", false, "debug", {"--profile", "debug"}, ""}),
    [](const testing::TestParamInfo<NoteCase>& i) { return std::string(i.param.name); });

}  // namespace
