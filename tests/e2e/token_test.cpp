// `zv token` against the dev platform: minting in every scope form, the
// list, revocation and the self-revoke guard, and rotation with each of its
// steps refused.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/platform_child.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

using zve2e::expectSeededTokenAndJSON;
using zve2e::kToken;
using zve2e::Platform;
using zve2e::runZv;
using zve2e::zvOptions;
using Lines = std::vector<std::string>;

const std::string kNotice = "This is the only time the token is shown. Store it now.\n";

// A minted secret as the dev platform makes them, alone on its line.
bool isSecretLine(const std::string& out) { return std::regex_match(out, std::regex("zvt_[0-9a-f]{40}\n")); }

// The platform's token record with this id (null when there is none).
nlohmann::json heldToken(const Platform& p, const std::string& id) {
  const nlohmann::json state = p.state();
  for (const auto& t : state["tokens"])
    if (t["id"] == id) return t;
  return nullptr;
}

// The newest token the platform holds.
nlohmann::json newestToken(const Platform& p) {
  const nlohmann::json state = p.state();
  return state["tokens"].empty() ? nlohmann::json() : state["tokens"].back();
}

zvtest::RunResult runIn(const Platform& p, const zvtest::TempDir& home, std::vector<std::string> args,
                        const std::string& cwd = "") {
  auto opts = zvOptions(p, home, std::move(args));
  if (!cwd.empty()) opts.withCwd(cwd);
  return zvtest::RunProgram(ZV_BINARY, opts);
}

// Runs zv with its standard output redirected as the shell would do it:
// ">/dev/full" (every write fails with "No space left on device").
zvtest::RunResult runIntoFullDisk(const Platform& p, const zvtest::TempDir& home,
                                  std::vector<std::string> args) {
  auto o = zvOptions(p, home, {});
  std::vector<std::string> sh = {"-c", "exec \"$0\" \"$@\" >/dev/full", ZV_BINARY};
  sh.insert(sh.end(), args.begin(), args.end());
  o.withArgs(sh);
  return zvtest::RunProgram("/bin/sh", o);
}

// Runs zv with its standard output on a pipe whose read end is closed before
// zv starts, so its first write meets a pipe that nobody reads; standard
// error is collected. The same environment and directory as RunProgram.
zvtest::RunResult runIntoClosedPipe(const zvtest::RunOptions& o) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e, name = kv.substr(0, kv.find('='));
    if (o.env.count(name) || std::find(o.unsetEnv.begin(), o.unsetEnv.end(), name) != o.unsetEnv.end())
      continue;
    env.push_back(kv);
  }
  for (const auto& [k, v] : o.env) env.push_back(k + "=" + v);
  std::vector<std::string> argv = {ZV_BINARY};
  argv.insert(argv.end(), o.args.begin(), o.args.end());
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  zvtest::RunResult r;
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return r;
  ::close(out[0]);  // nobody will ever read standard output
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(err[0]);
    if (::chdir(o.cwd.c_str()) != 0) ::_exit(126);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  char buf[4096];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) r.err.append(buf, static_cast<size_t>(n));
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.signaled = WIFSIGNALED(status);
  r.signal = r.signaled ? WTERMSIG(status) : 0;
  r.status = r.signaled ? 128 + r.signal : WEXITSTATUS(status);
  return r;
}

// An account with the given tokens (the seeded one is added at the end when absent).
std::string stateJSON(const std::string& tokens) {
  return R"({"identity":{"username":"ada"},"organizations":[{"slug":"ada","name":"Ada","role":"owner"}],)"
         R"("applications":[{"slug":"web","name":"Web","organization":"ada"}],"services":[],"engines":[],)"
         R"("tokens":[)" +
         tokens + "]}";
}

std::string tokenJSON(const std::string& id, const std::string& label, const std::string& preview,
                      const std::string& org = "", const std::string& app = "", bool revoked = false) {
  return fmt::format(
      R"({{"id":"{}","label":"{}","hash":"h-{}","preview":"{}","organization":{},"application":{},)"
      R"("createdAt":"2030-01-01T00:00:00Z","revokedAt":{}}})",
      id, label, id, preview, org.empty() ? "null" : "\"" + org + "\"",
      app.empty() ? "null" : "\"" + app + "\"", revoked ? "\"2030-01-02T00:00:00Z\"" : "null");
}

TEST(TokenList, ExactTableWithLongLabelsInThePlatformsOrder) {
  Platform p(stateJSON(tokenJSON("tok_a", "a label that runs rather long for a token", "a1b2", "ada", "web") +
                       "," + tokenJSON("tok_seed", "devplatform", "????") + "," +
                       tokenJSON("tok_organization_wide", "ci", "c3d4", "ada") + "," +
                       tokenJSON("tok_r", "old", "e5f6", "", "", true)));
  for (const char* name : {"list", "ls"}) {
    auto r = runZv(p, {"token", name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "tok_a                  a label that runs rather long for a token  app:web   a1b2  live\n"
              "tok_seed               devplatform                                unscoped  cdef  live\n"
              "tok_organization_wide  ci                                         org:ada   c3d4  live\n"
              "tok_r                  old                                        unscoped  e5f6  revoked\n")
        << name;
  }
  EXPECT_EQ(p.requestLines(), (Lines{"GET /cli/tokens", "GET /cli/tokens"}));
  expectSeededTokenAndJSON(p);
}

TEST(TokenCreate, ApplicationFromTheProjectFileWithTheOrganizationAlong) {
  Platform p;
  zvtest::TempDir home;
  home.write(".zv.yml", "app: web\norg: ada\n");
  auto r = runIn(p, home, {"token", "create", "--label", "ci"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(isSecretLine(r.out)) << r.out;
  EXPECT_EQ(r.err, kNotice + "label: ci, scope: app:web\n");
  auto t = newestToken(p);
  EXPECT_EQ(t["label"], "ci");
  EXPECT_EQ(t["application"], "web");
  EXPECT_EQ(t["organization"], "ada");
  EXPECT_TRUE(t["expiresAt"].is_null());
  EXPECT_EQ(p.requestLines(), Lines{"POST /cli/tokens"});
}

TEST(TokenCreate, OrganizationWithAnExpiry) {
  Platform p;
  auto r = runZv(p, {"token", "create", "--label", "team", "--org", "acme", "--ttl-days", "30"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(isSecretLine(r.out)) << r.out;
  EXPECT_EQ(r.err, kNotice + "label: team, scope: org:acme\n");
  auto t = newestToken(p);
  EXPECT_EQ(t["organization"], "acme");
  EXPECT_TRUE(t["application"].is_null());
  EXPECT_FALSE(t["expiresAt"].is_null());
}

TEST(TokenCreate, ANegativeExpiryIsSentAndRefusedByThePlatform) {
  Platform p;
  auto r = runZv(p, {"token", "create", "--label", "x", "--unscoped", "--ttl-days", "-1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zv: could not mint a token: ttl_days must be between 1 and 3650\n");
}

struct NoteCase {
  const char* name;
  const char* project;
  std::vector<std::string> args;
  std::string scope;
  std::string note;  // the line after the scope line, "" for none
};

class TokenCreateNotes : public ::testing::TestWithParam<NoteCase> {};

TEST_P(TokenCreateNotes, WiderThanNecessary) {
  const NoteCase& c = GetParam();
  Platform p;
  zvtest::TempDir home;
  if (*c.project) home.write(".zv.yml", c.project);
  std::vector<std::string> args = {"token", "create", "--label", "wide"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  auto r = runIn(p, home, args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(isSecretLine(r.out)) << r.out;
  EXPECT_EQ(r.err, kNotice + "label: wide, scope: " + c.scope + "\n" + c.note);
}

INSTANTIATE_TEST_SUITE_P(
    Scopes, TokenCreateNotes,
    ::testing::Values(NoteCase{"UnscopedInAnApplication",
                               "app: web\n",
                               {"--unscoped"},
                               "unscoped",
                               "note: application \"web\" was detected here \u2014 scope narrower next time "
                               "with `zv token create "
                               "--app web` instead of --unscoped\n"},
                      NoteCase{"UnscopedWithAnOrganization",
                               "org: ada\n",
                               {"--unscoped"},
                               "unscoped",
                               "note: organization \"ada\" was detected here \u2014 scope narrower next time "
                               "with `zv token create "
                               "--organization` instead of --unscoped\n"},
                      NoteCase{"UnscopedWithNothing", "", {"--unscoped"}, "unscoped", ""},
                      NoteCase{"OrganizationInAnApplication",
                               "app: web\n",
                               {"--organization", "--org", "ada"},
                               "org:ada",
                               "note: application \"web\" was detected here \u2014 scope narrower next time "
                               "with `zv token create "
                               "--app web` instead of --organization\n"},
                      NoteCase{"OrganizationAlone", "org: acme\n", {"--organization"}, "org:acme", ""},
                      NoteCase{"AppFlagOverTheProject", "app: blog\n", {"--app", "web"}, "app:web", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TokenCreate, NothingToScopeToSendsNothingEvenInADirectoryNamedLikeAnApplication) {
  Platform p;
  zvtest::TempDir home;
  home.mkdir("web");
  auto r = runIn(p, home, {"token", "create", "--label", "x"}, home.join("web"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zv: nothing to scope this token to here: pass --app, --org, or --unscoped explicitly\n");
  EXPECT_EQ(p.requestLines(), Lines{});
}

TEST(TokenCreate, LocalRefusalsSendNothing) {
  Platform p;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--unscoped", "--organization", "--org", "ada"},
       "zv: --unscoped and --organization are mutually exclusive\n"},
      {{"--organization"}, "zv: --organization needs an organization: pass --org\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"token", "create", "--label", "x"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runZv(p, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(p.requestLines(), Lines{});
}

TEST(TokenCreate, TheLabelDefaultsToTheHostName) {
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  std::string name = host;
  name = name.substr(0, name.find('.'));
  if (!std::regex_match(name, std::regex("[A-Za-z0-9-]{1,60}")) || name == "localhost" ||
      std::regex_match(name, std::regex("[0-9a-f]{12}")))
    GTEST_SKIP() << "a host name that does not make a plain label: " << host;
  Platform p;
  auto r = runZv(p, {"token", "create", "--unscoped"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kNotice + "label: " + name + " (zv), scope: unscoped\n");
  EXPECT_EQ(newestToken(p)["label"], name + " (zv)");
}

TEST(TokenCreate, TheSecretGoesOnlyToStandardOutputAndWorks) {
  Platform p;
  zvtest::TempDir home;
  auto r = runIn(p, home, {"token", "create", "--label", "ci", "--app", "web", "--org", "ada"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(isSecretLine(r.out)) << r.out;
  const std::string secret = r.out.substr(0, r.out.size() - 1);
  EXPECT_EQ(r.err.find(secret), std::string::npos);
  EXPECT_FALSE(home.read("config/credentials.json").has_value());
  EXPECT_FALSE(home.read("xdg/zv/credentials.json").has_value());
  // The minted token is real: scoped to an application, it may not manage tokens.
  auto opts = zvOptions(p, home, {"token", "list"}).withEnv("ZV_TOKEN", secret);
  auto scoped = zvtest::RunProgram(ZV_BINARY, opts);
  EXPECT_EQ(scoped.status, 1);
  EXPECT_EQ(scoped.out, "");
  EXPECT_EQ(scoped.err,
            "zv: could not list tokens: a scoped token cannot manage tokens; use an unscoped one\n");
  EXPECT_EQ(p.requests().back().tokenLabel, "ci");
}

// A minted secret that cannot reach the user (a full disk, a pipe nobody
// reads, control characters from the platform) is revoked at once, and said
// so; when the revocation fails too, the error names the token.
TEST(TokenCreate, ASecretThatCannotBeShownIsRevoked) {
  const std::regex revoked(
      "zv: (.*); it was revoked at once \\((tok_[0-9a-z_]+)\\), so no token that nobody has seen stays "
      "live\n");
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    int how;  // 0: standard output as usual, 1: /dev/full, 2: a closed pipe
    std::string why;
  } cases[] = {
      {"full disk",
       {},
       1,
       "the new token could not be written to standard output (write: No space left on device)"},
      {"closed pipe", {}, 2, "the new token could not be written to standard output (write: Broken pipe)"},
      {"control characters",
       {"hostile,route=/cli/tokens,method=POST"},
       0,
       "the platform sent a token that holds control characters; it was not printed"},
  };
  for (const auto& c : cases) {
    Platform p("", c.faults);
    zvtest::TempDir home;
    const std::vector<std::string> args = {"token", "create", "--label", "ci", "--unscoped"};
    zvtest::RunResult r = c.how == 1   ? runIntoFullDisk(p, home, args)
                          : c.how == 2 ? runIntoClosedPipe(zvOptions(p, home, args))
                                       : runIn(p, home, args);
    EXPECT_FALSE(r.signaled) << c.name << ": signal " << r.signal;
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.err, m, revoked)) << c.name << ": " << r.err;
    EXPECT_EQ(m[1], c.why) << c.name;
    const nlohmann::json minted = newestToken(p);
    EXPECT_EQ(minted["id"], m[2].str()) << c.name;
    EXPECT_EQ(minted["label"], "ci") << c.name;
    EXPECT_FALSE(minted["revokedAt"].is_null()) << c.name << ": " << minted.dump();
    EXPECT_EQ(p.requestLines(), (Lines{"POST /cli/tokens", "DELETE /cli/tokens/" + m[2].str()})) << c.name;
  }
}

TEST(TokenCreate, WhenTheRevocationFailsTooTheTokenIsNamed) {
  Platform p("", {"unavailable,route=/cli/tokens/*,method=DELETE"});
  zvtest::TempDir home;
  auto r = runIntoFullDisk(p, home, {"token", "create", "--label", "ci", "--unscoped"});
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string id = newestToken(p)["id"];
  EXPECT_EQ(r.err,
            "zv: the new token could not be written to standard output (write: No space left on "
            "device), and revoking it failed too (the platform is busy right now) \u2014 revoke " +
                id + " by hand with `zv token revoke " + id + "`\n");
  EXPECT_TRUE(newestToken(p)["revokedAt"].is_null());
}

TEST(TokenRevoke, AnotherTokenIsRevoked) {
  Platform p;
  auto r = runZv(p, {"token", "revoke", "tok_laptop"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Revoked tok_laptop\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(p.requestLines(), (Lines{"GET /cli/me", "GET /cli/tokens", "DELETE /cli/tokens/tok_laptop"}));
  EXPECT_FALSE(heldToken(p, "tok_laptop")["revokedAt"].is_null());
  auto again = runZv(p, {"token", "revoke", "tok_laptop"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "zv: could not revoke a token: token \"tok_laptop\" is already revoked\n");
  auto unknown = runZv(p, {"token", "revoke", "tok_nope"});
  EXPECT_EQ(unknown.err, "zv: could not revoke a token: token \"tok_nope\" not found\n");
}

TEST(TokenRevoke, TheTokenInUseIsRefusedWithoutYes) {
  Platform p;
  auto refused = runZv(p, {"token", "revoke", "tok_seed"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(
      refused.err,
      "zv: tok_seed is the token this command is authenticated with; revoking it would lock this box out. "
      "Pass --yes to do it anyway\n");
  EXPECT_EQ(p.requestLines(), (Lines{"GET /cli/me", "GET /cli/tokens"}));
  EXPECT_TRUE(heldToken(p, "tok_seed")["revokedAt"].is_null());

  auto done = runZv(p, {"token", "revoke", "tok_seed", "--yes"});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, "Revoked tok_seed\n");
  EXPECT_EQ(p.requestLines().back(), "DELETE /cli/tokens/tok_seed");
  EXPECT_FALSE(heldToken(p, "tok_seed")["revokedAt"].is_null());
}

TEST(TokenRevoke, TheGuardAsksNothingEvenWithAnOpenInput) {
  Platform p;
  zvtest::TempDir home;
  auto started = std::chrono::steady_clock::now();
  auto r = zvtest::RunProgram(ZV_BINARY, zvOptions(p, home, {"token", "revoke", "tok_seed"}).withOpenStdin());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Pass --yes to do it anyway"), std::string::npos) << r.err;
}

TEST(TokenCreate, OnATerminalTheSecretAndTheNotices) {
  Platform p;
  zvtest::TempDir home;
  auto pty = zvtest::PtyChild::Start(
      ZV_BINARY, zvOptions(p, home, {"token", "create", "--label", "tty", "--org", "ada"}), 24, 100);
  auto r = pty->wait();
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("zvt_[0-9a-f]{40}\r\n" + std::string(kNotice.substr(0, kNotice.size() - 1)) +
                        "\r\nlabel: tty, scope: org:ada\r\n")))
      << r.out;
}

TEST(TokenRevoke, TheGuardHoldsWhateverTheTokensSource) {
  Platform p;
  zvtest::TempDir fromFlag, fromFile;
  auto flagOpts =
      zvOptions(p, fromFlag, {"token", "revoke", "tok_seed", "--token", kToken}).withoutEnv("ZV_TOKEN");
  flagOpts.env.erase("ZV_TOKEN");
  fromFile.write(".zv.yml", std::string("token: ") + kToken + "\n");
  auto fileOpts = zvOptions(p, fromFile, {"token", "revoke", "tok_seed"}).withoutEnv("ZV_TOKEN");
  fileOpts.env.erase("ZV_TOKEN");
  for (auto* opts : {&flagOpts, &fileOpts}) {
    auto r = zvtest::RunProgram(ZV_BINARY, *opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is the token this command is authenticated with"), std::string::npos) << r.err;
  }
  for (const auto& line : p.requestLines()) EXPECT_EQ(line.rfind("DELETE", 0), std::string::npos) << line;
}

TEST(TokenRevoke, WhenTheIdentityCannotBeReadTheRevocationGoesAhead) {
  Platform p("", {"unavailable,route=/cli/me"});
  auto r = runZv(p, {"token", "revoke", "tok_seed"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Revoked tok_seed\n");
  EXPECT_EQ(p.requestLines(), (Lines{"GET /cli/me", "DELETE /cli/tokens/tok_seed"}));
}

TEST(TokenRotate, ByLabelInItsOwnScopeThenTheOldOneIsRevoked) {
  Platform p;
  auto r = runZv(p, {"token", "rotate", "ci-deploy"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(isSecretLine(r.out)) << r.out;
  EXPECT_EQ(r.err, kNotice + "label: ci-deploy, scope: app:web\n");
  EXPECT_EQ(p.requestLines(), (Lines{"GET /cli/tokens", "POST /cli/tokens", "DELETE /cli/tokens/tok_ci"}));
  auto t = newestToken(p);
  EXPECT_EQ(t["label"], "ci-deploy");
  EXPECT_EQ(t["application"], "web");
  EXPECT_EQ(t["organization"], "ada");
  EXPECT_TRUE(t["expiresAt"].is_null());
  EXPECT_TRUE(t["revokedAt"].is_null());
  EXPECT_FALSE(heldToken(p, "tok_ci")["revokedAt"].is_null());
}

TEST(TokenRotate, LabelsThatMatchSeveralOrOnlyRevokedTokens) {
  Platform p(stateJSON(tokenJSON("tok_1", "twin", "0001", "ada") + "," + tokenJSON("tok_2", "twin", "0002") +
                       "," + tokenJSON("tok_3", "pair", "0003", "", "", true) + "," +
                       tokenJSON("tok_4", "pair", "0004", "ada") + "," +
                       tokenJSON("tok_5", "gone", "0005", "ada", "", true)));
  auto twin = runZv(p, {"token", "rotate", "twin"});
  EXPECT_EQ(twin.status, 1);
  EXPECT_EQ(twin.out, "");
  EXPECT_EQ(twin.err,
            "zv: \"twin\" matches more than one live token; use its id instead \u2014 see `zv token list`\n");
  auto gone = runZv(p, {"token", "rotate", "gone"});
  EXPECT_EQ(gone.err, "zv: no token \"gone\" \u2014 see `zv token list`\n");
  EXPECT_EQ(p.requestLines(), (Lines{"GET /cli/tokens", "GET /cli/tokens"}));

  auto pair = runZv(p, {"token", "rotate", "pair"});
  EXPECT_EQ(pair.status, 0) << pair.err;
  EXPECT_EQ(pair.err, kNotice + "label: pair, scope: org:ada\n");
  EXPECT_EQ(p.requestLines().back(), "DELETE /cli/tokens/tok_4");
}

TEST(TokenRotate, ARevokedTokenByIdGetsAReplacementAndIsNotRevokedAgain) {
  Platform p;
  auto r = runZv(p, {"token", "rotate", "tok_oldci"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(isSecretLine(r.out)) << r.out;
  EXPECT_EQ(r.err, kNotice + "label: old-ci, scope: org:acme\n");
  EXPECT_EQ(p.requestLines(), (Lines{"GET /cli/tokens", "POST /cli/tokens"}));
  auto t = newestToken(p);
  EXPECT_EQ(t["label"], "old-ci");
  EXPECT_EQ(t["organization"], "acme");
}

TEST(TokenRotate, AnUnscopedTokenStaysUnscoped) {
  Platform p;
  auto r = runZv(p, {"token", "rotate", "laptop"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kNotice + "label: laptop, scope: unscoped\n");
  auto t = newestToken(p);
  EXPECT_TRUE(t["organization"].is_null());
  EXPECT_TRUE(t["application"].is_null());
}

TEST(TokenRotate, ARefusedMintLeavesTheOldTokenLive) {
  Platform p("", {"unavailable,route=/cli/tokens,method=POST"});
  auto r = runZv(p, {"token", "rotate", "tok_laptop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zv: could not mint the replacement token: the platform is busy right now\n");
  EXPECT_EQ(p.requestLines(), (Lines{"GET /cli/tokens", "POST /cli/tokens"}));
  EXPECT_TRUE(heldToken(p, "tok_laptop")["revokedAt"].is_null());
}

TEST(TokenRotate, ARefusedRevokeStillShowsTheReplacementFirst) {
  Platform p("", {"unavailable,route=/cli/tokens/*,method=DELETE"});
  auto r = runZv(p, {"token", "rotate", "tok_laptop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(isSecretLine(r.out)) << r.out;
  EXPECT_EQ(r.err,
            kNotice +
                "label: laptop, scope: unscoped\n"
                "zv: minted the replacement but could not revoke tok_laptop: the platform is busy right now "
                "(revoke it by hand with `zv token revoke tok_laptop`)\n");
  EXPECT_EQ(r.err.find(r.out.substr(0, r.out.size() - 1)), std::string::npos);
  EXPECT_EQ(p.requestLines(),
            (Lines{"GET /cli/tokens", "POST /cli/tokens", "DELETE /cli/tokens/tok_laptop"}));
  EXPECT_TRUE(heldToken(p, "tok_laptop")["revokedAt"].is_null());
  // The replacement shown is live and usable.
  auto list = runZv(p, {"token", "list"});
  std::string secret = r.out.substr(0, r.out.size() - 1);
  EXPECT_NE(list.out.find(secret.substr(secret.size() - 4) + "  live"), std::string::npos) << list.out;
}

// Rotating the token the command runs with (the seeded one), by where it came from.
struct InUseCase {
  const char* name;
  const char* source;  // "store", "environment", "flag" or "project file"
  std::string after;   // standard error after the label line; {U}: endpoint, {S}: the store
};

class TokenRotateInUse : public ::testing::TestWithParam<InUseCase> {};

TEST_P(TokenRotateInUse, StoresOrNamesTheReplacementBeforeTheOldOneStopsWorking) {
  const std::string source = GetParam().source;
  Platform p;
  zvtest::TempDir home;
  const std::string store = home.join("config/credentials.json");
  std::vector<std::string> args = {"token", "rotate", "tok_seed"};
  if (source == "flag") args.insert(args.end(), {"--token", kToken});
  auto opts = zvOptions(p, home, args);
  if (source != "environment") {
    opts.env.erase("ZV_TOKEN");
    opts.withoutEnv("ZV_TOKEN");
  }
  if (source == "store")
    home.write("config/credentials.json",
               "{\n  \"tokens\": {\n    \"" + p.url() + "\": \"" + std::string(kToken) + "\"\n  }\n}\n",
               0600);
  if (source == "project file") home.write(".zv.yml", std::string("token: ") + kToken + "\n");
  auto r = zvtest::RunProgram(ZV_BINARY, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(isSecretLine(r.out)) << r.out;
  std::string after = GetParam().after;
  for (auto [mark, with] : {std::pair<std::string, std::string>{"{U}", p.url()}, {"{S}", store}})
    for (size_t at = 0; (at = after.find(mark, at)) != std::string::npos; at += with.size())
      after.replace(at, mark.size(), with);
  EXPECT_EQ(r.err, kNotice + "label: devplatform, scope: unscoped\n" + after);
  EXPECT_EQ(p.requestLines(),
            (Lines{"GET /cli/tokens", "GET /cli/me", "POST /cli/tokens", "DELETE /cli/tokens/tok_seed"}));
  EXPECT_FALSE(heldToken(p, "tok_seed")["revokedAt"].is_null());
  const std::string secret = r.out.substr(0, r.out.size() - 1);
  if (source == "store") {
    EXPECT_EQ(home.read(store).value_or(""),
              "{\n  \"tokens\": {\n    \"" + p.url() + "\": \"" + secret + "\"\n  }\n}\n");
    // The machine keeps working from the store.
    auto whoOpts = zvOptions(p, home, {"whoami"});
    whoOpts.env.erase("ZV_TOKEN");
    auto who = zvtest::RunProgram(ZV_BINARY, whoOpts.withoutEnv("ZV_TOKEN"));
    EXPECT_EQ(who.status, 0) << who.err;
  } else {
    EXPECT_FALSE(home.read(store).has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, TokenRotateInUse,
    ::testing::Values(
        InUseCase{"Store", "store", "Token saved for {U} ({S})\n"},
        InUseCase{"Environment", "environment",
                  "note: tok_seed was the token this command ran with, from $ZV_TOKEN: put the new "
                  "token there in its place, the old one no longer works\n"},
        InUseCase{"Flag", "flag",
                  "note: tok_seed was the token this command ran with, from --token: put the new "
                  "token there in its place, the old one no longer works\n"},
        InUseCase{"ProjectFile", "project file",
                  "note: tok_seed was the token this command ran with, from .zv.yml: put the new "
                  "token there in its place, the old one no longer works\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct OldCase {
  const char* name;
  std::vector<std::string> args;
};

class TokenOldPlatform : public ::testing::TestWithParam<OldCase> {};

TEST_P(TokenOldPlatform, SaysZvTokenNeedsANewerPlatform) {
  Platform p("", {"old,route=/cli/tokens*"});
  std::vector<std::string> args = GetParam().args;
  args.insert(args.begin(), "token");
  auto r = runZv(p, args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zv: " + p.url() + " has no /cli/tokens API \u2014 `zv token` needs a newer platform\n");
}

INSTANTIATE_TEST_SUITE_P(Routes, TokenOldPlatform,
                         ::testing::Values(OldCase{"Create", {"create", "--label", "x", "--unscoped"}},
                                           OldCase{"List", {"list"}},
                                           OldCase{"Revoke", {"revoke", "tok_laptop"}},
                                           OldCase{"Rotate", {"rotate", "tok_laptop"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TokenFailures, EachActionNamesWhatCouldNotBeDone) {
  Platform p("", {"unavailable,route=/cli/tokens,method=GET"});
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"list"}, "zv: could not list tokens: the platform is busy right now\n"},
      {{"rotate", "laptop"}, "zv: could not look up the token: the platform is busy right now\n"},
      {{"create", "--label", "x", "--org", "nope"},
       "zv: could not mint a token: organization \"nope\" not found\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "token");
    auto r = runZv(p, args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(TokenFailures, AnUnexplainedFailureIsLeftAsItIs) {
  Platform p("", {"malformed,route=/cli/tokens"});
  auto r = runZv(p, {"token", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("zv: decode /cli/tokens response: ", 0), 0u) << r.err;
}

TEST(TokenFailures, MissingTokenFailsBeforeAnyRequest) {
  Platform p;
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"create", "--unscoped"}, {"create"}, {"list"}, {"revoke", "tok_seed"}, {"rotate", "laptop"}}) {
    zvtest::TempDir home;
    args.insert(args.begin(), "token");
    auto opts = zvOptions(p, home, args);
    opts.env.erase("ZV_TOKEN");
    auto r = zvtest::RunProgram(ZV_BINARY, opts.withoutEnv("ZV_TOKEN"));
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "zv: no API token: run `zv login`, pass --token, set $ZV_TOKEN, or put `token:` in .zv.yml\n");
  }
  EXPECT_EQ(p.requestLines(), Lines{});
}

TEST(TokenFailures, WrongArgumentCountsAreRefusedByTheParser) {
  Platform p;
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"create", "x"}, {"list", "x"}, {"revoke"}, {"rotate", "a", "b"}}) {
    args.insert(args.begin(), "token");
    auto r = runZv(p, args);
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("zv: ", 0), 0u) << r.err;
  }
  EXPECT_EQ(p.requestLines(), Lines{});
}

TEST(TokenHelp, TheGroupAloneListsItsSubcommands) {
  Platform p;
  auto r = runZv(p, {"token"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* line :
       {"  create  Mint a new API token\n", "  list    List your API tokens\n",
        "  revoke  Revoke a token by id\n",
        "  rotate  Mint a replacement for a token, in its own scope, then revoke the old one\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
}

}  // namespace
