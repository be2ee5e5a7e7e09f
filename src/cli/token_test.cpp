#include "cli/token.h"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <optional>

#include <gtest/gtest.h>

#include "base/io.h"
#include "cli/login.h"
#include "cli/root.h"
#include "tests/support/process.h"
#include "zvclient/client/test_server.h"

namespace zv::cli {
namespace {

using zvclient::client::apiError;
using zvclient::client::APIErrorFrom;
using zvclient::client::Token;

struct NoteCase {
  const char* name;
  std::string app, org, flag, want;
};

class WiderThanNecessaryNote : public testing::TestWithParam<NoteCase> {};

TEST_P(WiderThanNecessaryNote, Text) {
  EXPECT_EQ(widerThanNecessaryNote(GetParam().app, GetParam().org, GetParam().flag), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, WiderThanNecessaryNote,
    testing::Values(
        NoteCase{"AppOverUnscoped", "web", "ada", "--unscoped",
                 "note: application \"web\" was detected here \u2014 scope narrower next time with `zv token "
                 "create "
                 "--app web` instead of --unscoped"},
        NoteCase{"AppOverOrganization", "web", "", "--organization",
                 "note: application \"web\" was detected here \u2014 scope narrower next time with `zv token "
                 "create "
                 "--app web` instead of --organization"},
        NoteCase{
            "QuotedApp", "we\"b", "", "--unscoped",
            "note: application \"we\\\"b\" was detected here \u2014 scope narrower next time with `zv token "
            "create --app we\"b` instead of --unscoped"},
        NoteCase{
            "OrgOverUnscoped", "", "acme", "--unscoped",
            "note: organization \"acme\" was detected here \u2014 scope narrower next time with `zv token "
            "create --organization` instead of --unscoped"},
        NoteCase{"OrgWithOrganizationFlag", "", "acme", "--organization", ""},
        NoteCase{"Nothing", "", "", "--unscoped", ""}),
    [](const auto& info) { return std::string(info.param.name); });

Token token(std::optional<std::string> org, std::optional<std::string> app) {
  Token t;
  t.Organization = std::move(org);
  t.Application = std::move(app);
  return t;
}

TEST(DescribeScope, AppThenOrgThenUnscoped) {
  EXPECT_EQ(describeScope(token("ada", "web")), "app:web");
  EXPECT_EQ(describeScope(token(std::nullopt, "web")), "app:web");
  EXPECT_EQ(describeScope(token("ada", std::nullopt)), "org:ada");
  EXPECT_EQ(describeScope(token("ada", "")), "org:ada");
  EXPECT_EQ(describeScope(token(std::nullopt, std::nullopt)), "unscoped");
  EXPECT_EQ(describeScope(token("", "")), "unscoped");
}

struct ExplainCase {
  const char* name;
  int status;
  std::string body;
  std::string want;  // "" means unchanged
};

class ExplainTokenFailure : public testing::TestWithParam<ExplainCase> {};

TEST_P(ExplainTokenFailure, Rewrite) {
  base::Error in = apiError(APIErrorFrom(GetParam().status, GetParam().body));
  base::Error got = explainTokenFailure(in, "list tokens", "https://api.example");
  if (GetParam().want.empty()) {
    EXPECT_EQ(got, in);
  } else {
    EXPECT_EQ(got.message(), GetParam().want);
    EXPECT_EQ(base::as<zvclient::client::APIError>(got), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExplainTokenFailure,
    testing::Values(
        ExplainCase{"OldPlatform", 404, "not found",
                    "https://api.example has no /cli/tokens API \u2014 `zv token` needs a newer platform"},
        ExplainCase{"ExplainedForbidden", 403, R"({"error":"  a scoped token cannot manage tokens \n"})",
                    "could not list tokens: a scoped token cannot manage tokens"},
        ExplainCase{"ExplainedNotFound", 404, R"({"error":"token \"x\" not found"})",
                    "could not list tokens: token \"x\" not found"},
        ExplainCase{"ExplainedBadRequest", 400, R"({"error":"bad"})", "could not list tokens: bad"},
        ExplainCase{"Unexplained", 500, "boom", ""},
        ExplainCase{"UnexplainedDetail", 403, R"({"detail":"nope"})", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExplainTokenFailureOther, NotAPlatformAnswerIsUnchanged) {
  base::Error e = base::newError("timeout");
  EXPECT_EQ(explainTokenFailure(e, "x", "e"), e);
}

struct LabelCase {
  std::string host, want;
};

// The label `token create` suggests comes from login's labelForHost.
TEST(HostTokenLabel, Rules) {
  const std::string a115(115, 'a');
  std::string u116;
  for (int i = 0; i < 116; ++i) u116 += "\u00e9";
  std::string u115;
  for (int i = 0; i < 115; ++i) u115 += "\u00e9";
  for (const LabelCase& c : std::vector<LabelCase>{
           {"", ""},
           {"   ", ""},
           {"localhost", ""},
           {"LocalHost.localdomain", ""},
           {"localho\u017ft", ""},
           {"abcdef012345", ""},
           {std::string(64, 'f'), ""},
           {"ABCDEF012345", "ABCDEF012345 (zv)"},
           {"abcdef01234", "abcdef01234 (zv)"},
           {"laptop", "laptop (zv)"},
           {"build-7.ci.example.com", "build-7 (zv)"},
           {" \tAda's  \n MacBook\u00a0Pro .local", "Ada's MacBook Pro (zv)"},
           {".hidden", ""},
           {a115 + "bcd", a115 + " (zv)"},
           {a115, a115 + " (zv)"},
           {u116, u115 + " (zv)"},
           {std::string(114, 'a') + "\xff\xfe", std::string(114, 'a') + "\xef\xbf\xbd (zv)"},
           {std::string(114, 'a') + "\xff", std::string(114, 'a') + "\xff (zv)"},
       })
    EXPECT_EQ(labelForHost(c.host), c.want) << c.host;
}

// The subcommands run in-process against a recording platform.
class TokenCmdTest : public testing::Test {
 protected:
  static constexpr const char* kInUse = "zvt_unit_secret_wxyz";

  zvclient::client::testing::FakePlatform platform_;
  zvtest::TempDir dir_;
  zvtest::ScopedCwd cwd_{dir_.path()};
  zvtest::ScopedEnv endpoint_{"ZV_ENDPOINT", platform_.url()};
  zvtest::ScopedEnv token_{"ZV_TOKEN", kInUse};
  zvtest::ScopedEnv home_{"ZV_CONFIG_HOME", dir_.join("cfg")};
  base::StringReader in_{""};
  base::StringWriter out_, err_;
  Settings settings_;

  ~TokenCmdTest() override { base::http::Transport::Default()->closeIdle(); }

  std::unique_ptr<Command> root() {
    return NewRootCmd({"1.4.2", "0a1b2c3", "2030-01-02T03:04:05Z"}, {&in_, &out_, &err_}, settings_);
  }
  base::Status run(std::vector<std::string> args) {
    args.insert(args.begin(), "token");
    return root()->Execute(base::Context::Background(), std::move(args));
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : platform_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  void tokens(const std::string& list) {
    platform_.on("GET /cli/tokens", 200, R"({"tokens":[)" + list + "]}");
  }
};

// resolveTokenScope through the parsed command line of `token create`.
struct ScopeCase {
  const char* name;
  std::vector<std::string> args;
  const char* project;  // .zv.yml, nullptr for none
  std::string org, app;
  bool unscoped;
  std::string noteOrError;  // the note, or "error: " and the message
};

class ResolveTokenScope : public TokenCmdTest, public testing::WithParamInterface<ScopeCase> {};

TEST_P(ResolveTokenScope, Result) {
  const ScopeCase& c = GetParam();
  if (c.project) dir_.write(".zv.yml", c.project);
  auto r = root();
  Command* create = r->FindCommand("token")->FindCommand("create");
  ASSERT_NE(create, nullptr);
  std::optional<base::Result<resolvedScope>> got;
  create->Run = [&, original = create->Run](Command& self, const std::vector<std::string>&) -> base::Status {
    (void)original;  // keeps the option values alive
    got = resolveTokenScope(self, settings_, *std::get<std::string*>(self.LookupFlag("app")->target),
                            *std::get<bool*>(self.LookupFlag("organization")->target),
                            *std::get<bool*>(self.LookupFlag("unscoped")->target));
    return {};
  };
  std::vector<std::string> args = c.args;
  args.insert(args.begin(), {"token", "create"});
  ASSERT_TRUE(r->Execute(base::Context::Background(), args).ok());
  ASSERT_TRUE(got.has_value());
  if (!got->ok()) {
    EXPECT_EQ("error: " + got->error().message(), c.noteOrError);
    return;
  }
  EXPECT_EQ((*got)->scope.Organization, c.org);
  EXPECT_EQ((*got)->scope.Application, c.app);
  EXPECT_EQ((*got)->scope.Unscoped, c.unscoped);
  EXPECT_EQ((*got)->note, c.noteOrError);
}

const std::string kAppNote =
    "note: application \"web\" was detected here \u2014 scope narrower next time with `zv token create --app "
    "web` "
    "instead of ";

INSTANTIATE_TEST_SUITE_P(
    Ladder, ResolveTokenScope,
    testing::Values(
        ScopeCase{"ProjectAppAlone", {}, "app: web\n", "", "web", false, ""},
        ScopeCase{"ProjectAppWithOrgFlag", {"--org", "ada"}, "app: web\n", "ada", "web", false, ""},
        ScopeCase{"ProjectAppAndOrg", {}, "app: web\norg: ada\n", "ada", "web", false, ""},
        ScopeCase{"AppFlagOverProject", {"--app", "api"}, "app: web\n", "", "api", false, ""},
        ScopeCase{"EmptyAppFlagHidesTheProjectApp",
                  {"--app", "", "--org", "ada"},
                  "app: web\n",
                  "ada",
                  "",
                  false,
                  ""},
        ScopeCase{"OrgAlone", {"--org", "acme"}, nullptr, "acme", "", false, ""},
        ScopeCase{"ProjectOrgAlone", {}, "org: acme\n", "acme", "", false, ""},
        ScopeCase{"Nothing",
                  {},
                  nullptr,
                  "",
                  "",
                  false,
                  "error: nothing to scope this token to here: pass --app, --org, or --unscoped explicitly"},
        ScopeCase{"EmptyAppFlagIsNothing",
                  {"--app", ""},
                  "app: web\n",
                  "",
                  "",
                  false,
                  "error: nothing to scope this token to here: pass --app, --org, or --unscoped explicitly"},
        ScopeCase{"UnscopedWithAnApp",
                  {"--unscoped"},
                  "app: web\norg: ada\n",
                  "",
                  "",
                  true,
                  kAppNote + "--unscoped"},
        ScopeCase{
            "UnscopedWithAnOrg",
            {"--unscoped", "--org", "acme"},
            nullptr,
            "",
            "",
            true,
            "note: organization \"acme\" was detected here \u2014 scope narrower next time with `zv token "
            "create --organization` instead of --unscoped"},
        ScopeCase{"UnscopedWithNothing", {"--unscoped"}, nullptr, "", "", true, ""},
        ScopeCase{"OrganizationWithAnApp",
                  {"--organization", "--org", "ada"},
                  "app: web\n",
                  "ada",
                  "",
                  false,
                  kAppNote + "--organization"},
        ScopeCase{"OrganizationAlone", {"--organization"}, "org: acme\n", "acme", "", false, ""},
        ScopeCase{"OrganizationWithoutOrg",
                  {"--organization"},
                  "app: web\n",
                  "",
                  "",
                  false,
                  "error: --organization needs an organization: pass --org"},
        ScopeCase{"BothFlags",
                  {"--organization", "--unscoped", "--org", "ada"},
                  nullptr,
                  "",
                  "",
                  false,
                  "error: --unscoped and --organization are mutually exclusive"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TokenCmdTest, CreatePrintsTheSecretAloneOnStandardOutput) {
  platform_.on("POST /cli/tokens", 201,
               R"({"id":"tok_1","label":"ci","preview":"abcd","application":"web","organization":"ada",)"
               R"("token":"zvt_minted_abcd"})");
  ASSERT_TRUE(run({"create", "--label", "ci", "--app", "web", "--org", "ada", "--ttl-days", "-3"}).ok());
  EXPECT_EQ(platform_.last().body,
            R"({"label":"ci","organization":"ada","application":"web","ttl_days":-3})");
  EXPECT_EQ(out_.str(), "zvt_minted_abcd\n");
  EXPECT_EQ(err_.str(),
            "This is the only time the token is shown. Store it now.\nlabel: ci, scope: app:web\n");
}

TEST_F(TokenCmdTest, TheExpiryIsSentAsGivenBeyondThirtyTwoBits) {
  platform_.on("POST /cli/tokens", 201, R"({"id":"tok_1","label":"ci","token":"zvt_x"})");
  ASSERT_TRUE(run({"create", "--label", "ci", "--unscoped", "--ttl-days", "5000000000"}).ok());
  EXPECT_EQ(platform_.last().body, R"({"label":"ci","unscoped":true,"ttl_days":5000000000})");
}

TEST_F(TokenCmdTest, LocalChecksFailBeforeAnyRequest) {
  EXPECT_EQ(run({"create", "--label", "x"}).error().message(),
            "nothing to scope this token to here: pass --app, --org, or --unscoped explicitly");
  EXPECT_EQ(run({"create", "--label", "x", "--unscoped", "--organization"}).error().message(),
            "--unscoped and --organization are mutually exclusive");
  EXPECT_EQ(platform_.count(), 0u);
}

TEST_F(TokenCmdTest, AnEmptyListSaysSoWithTheEndpoint) {
  tokens("");
  ASSERT_TRUE(run({"list"}).ok());
  EXPECT_EQ(out_.str(), "No tokens on " + platform_.url() + "\n");
  EXPECT_EQ(targets(), std::vector<std::string>{"GET /cli/tokens"});
}

TEST_F(TokenCmdTest, ListRowsShowScopeAndStateWithControlsEscaped) {
  tokens(R"({"id":"tok_1","label":"ci\u001b[2J","preview":"abcd","application":"web","organization":"ada"},)"
         R"({"id":"tok_22","label":"x","preview":"ef01","revokedAt":"2030-01-01T00:00:00Z"})");
  ASSERT_TRUE(run({"ls"}).ok());
  EXPECT_EQ(out_.str(),
            "tok_1   ci\\x1b[2J  app:web   abcd  live\n"
            "tok_22  x          unscoped  ef01  revoked\n");
}

TEST_F(TokenCmdTest, RevokeOfTheTokenInUseIsRefused) {
  platform_.on("GET /cli/me", 200, R"({"username":"ada","tokenLabel":"laptop"})");
  tokens(R"({"id":"tok_a","label":"laptop","preview":"wxyz"})");
  auto st = run({"revoke", "tok_a"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(
      st.error().message(),
      "tok_a is the token this command is authenticated with; revoking it would lock this box out. Pass "
      "--yes to do it anyway");
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /cli/me", "GET /cli/tokens"}));
  EXPECT_EQ(out_.str(), "");
}

struct GuardCase {
  const char* name;
  std::vector<std::string> extraArgs;
  int meStatus;
  int listStatus;
  std::string list;
  std::vector<std::string> requests;  // before the DELETE
};

class SelfRevokeGuardAllows : public TokenCmdTest, public testing::WithParamInterface<GuardCase> {};

TEST_P(SelfRevokeGuardAllows, AndTheRevocationGoesAhead) {
  const GuardCase& c = GetParam();
  platform_.on("GET /cli/me", c.meStatus, R"({"username":"ada","tokenLabel":"laptop"})");
  platform_.on("GET /cli/tokens", c.listStatus, R"({"tokens":[)" + c.list + "]}");
  platform_.on("DELETE /cli/tokens/tok_a", 200, R"({"revoked":"tok_a"})");
  std::vector<std::string> args = {"revoke", "tok_a"};
  args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
  ASSERT_TRUE(run(args).ok());
  EXPECT_EQ(out_.str(), "Revoked tok_a\n");
  std::vector<std::string> want = c.requests;
  want.push_back("DELETE /cli/tokens/tok_a");
  EXPECT_EQ(targets(), want);
}

const char* kInUseRow = R"({"id":"tok_a","label":"laptop","preview":"wxyz"})";

INSTANTIATE_TEST_SUITE_P(
    Cases, SelfRevokeGuardAllows,
    testing::Values(GuardCase{"WithYes", {"--yes"}, 200, 200, kInUseRow, {}},
                    GuardCase{"MeFails", {}, 500, 200, kInUseRow, {"GET /cli/me"}},
                    GuardCase{"ListFails", {}, 200, 403, kInUseRow, {"GET /cli/me", "GET /cli/tokens"}},
                    GuardCase{
                        "OtherId",
                        {},
                        200,
                        200,
                        R"({"id":"tok_b","label":"laptop","preview":"wxyz"},{"id":"tok_a","label":"ci"})",
                        {"GET /cli/me", "GET /cli/tokens"}},
                    GuardCase{"OtherPreview",
                              {},
                              200,
                              200,
                              R"({"id":"tok_a","label":"laptop","preview":"wxyZ"})",
                              {"GET /cli/me", "GET /cli/tokens"}},
                    GuardCase{"LongerPreview",
                              {},
                              200,
                              200,
                              R"({"id":"tok_a","label":"laptop","preview":"_wxyz"})",
                              {"GET /cli/me", "GET /cli/tokens"}},
                    GuardCase{"OtherLabel",
                              {},
                              200,
                              200,
                              R"({"id":"tok_a","label":"Laptop","preview":"wxyz"})",
                              {"GET /cli/me", "GET /cli/tokens"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TokenCmdTest, AShortTokenInUseIsNotGuarded) {
  zvtest::ScopedEnv shortToken("ZV_TOKEN", "xyz");
  platform_.on("DELETE /cli/tokens/tok_a", 200, R"({"revoked":"tok_a"})");
  ASSERT_TRUE(run({"revoke", "tok_a"}).ok());
  EXPECT_EQ(targets(), std::vector<std::string>{"DELETE /cli/tokens/tok_a"});
}

TEST_F(TokenCmdTest, TheGuardHoldsForATokenFromTheProjectFile) {
  zvtest::ScopedEnv noToken("ZV_TOKEN", std::nullopt);
  dir_.write(".zv.yml", "token: zvt_from_file_wxyz\n");
  platform_.on("GET /cli/me", 200, R"({"tokenLabel":"laptop"})");
  tokens(kInUseRow);
  EXPECT_FALSE(run({"revoke", "tok_a"}).ok());
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /cli/me", "GET /cli/tokens"}));
}

struct FindCase {
  const char* name;
  std::string ref;
  std::string wantID;  // or "error: " and the message
};

class FindToken : public TokenCmdTest, public testing::WithParamInterface<FindCase> {};

TEST_P(FindToken, ByIdThenByTheLabelOfOneLiveToken) {
  tokens(
      R"({"id":"tok_1","label":"ci"},{"id":"tok_2","label":"ci"},)"
      R"({"id":"tok_3","label":"laptop","revokedAt":"2030-01-01T00:00:00Z"},{"id":"tok_4","label":"laptop"},)"
      R"({"id":"tok_5","label":"tok_1"},{"id":"tok_6","label":"gone","revokedAt":"2030-01-01T00:00:00Z"})");
  auto r = root();
  std::optional<base::Result<Token>> got;
  Command* list = r->FindCommand("token")->FindCommand("list");
  list->Run = [&](Command& self, const std::vector<std::string>&) -> base::Status {
    got = findToken(self, zvclient::client::New(platform_.url(), "t"), GetParam().ref, platform_.url());
    return {};
  };
  ASSERT_TRUE(r->Execute(base::Context::Background(), {"token", "list"}).ok());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ok() ? (*got)->ID : "error: " + got->error().message(), GetParam().wantID);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FindToken,
    testing::Values(FindCase{"IdFirst", "tok_1", "tok_1"}, FindCase{"RevokedById", "tok_3", "tok_3"},
                    FindCase{
                        "SharedLabel", "ci",
                        "error: \"ci\" matches more than one live token; use its id instead \u2014 see `zv "
                        "token list`"},
                    FindCase{"LiveOverRevoked", "laptop", "tok_4"},
                    FindCase{"OnlyRevoked", "gone", "error: no token \"gone\" \u2014 see `zv token list`"},
                    FindCase{"CaseSensitive", "CI", "error: no token \"CI\" \u2014 see `zv token list`"},
                    FindCase{"Unknown", "n\"o", "error: no token \"n\\\"o\" \u2014 see `zv token list`"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TokenCmdTest, RotateMintsShowsThenRevokes) {
  tokens(R"({"id":"tok_1","label":"ci","application":"web","organization":"ada"})");
  platform_.on("POST /cli/tokens", 201,
               R"({"id":"tok_2","label":"ci","application":"web","token":"zvt_new"})");
  platform_.on("DELETE /cli/tokens/tok_1", 200, R"({"revoked":"tok_1"})");
  ASSERT_TRUE(run({"rotate", "ci"}).ok());
  EXPECT_EQ(targets(),
            (std::vector<std::string>{"GET /cli/tokens", "POST /cli/tokens", "DELETE /cli/tokens/tok_1"}));
  EXPECT_EQ(platform_.requests()[1].body, R"({"label":"ci","organization":"ada","application":"web"})");
  EXPECT_EQ(out_.str(), "zvt_new\n");
  EXPECT_EQ(err_.str(),
            "This is the only time the token is shown. Store it now.\nlabel: ci, scope: app:web\n");
}

TEST_F(TokenCmdTest, RotateShowsTheReplacementBeforeAFailedRevoke) {
  tokens(R"({"id":"tok_1","label":"ci"})");
  platform_.on("POST /cli/tokens", 201, R"({"id":"tok_2","label":"ci","token":"zvt_new"})");
  platform_.on("DELETE /cli/tokens/tok_1", 503, R"({"error":"busy"})");
  auto st = run({"rotate", "tok_1"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(
      st.error().message(),
      "minted the replacement but could not revoke tok_1: busy (revoke it by hand with `zv token revoke "
      "tok_1`)");
  EXPECT_NE(base::as<zvclient::client::APIError>(st.error()), nullptr) << "the cause stays reachable";
  EXPECT_EQ(st.error().message().find("zvt_new"), std::string::npos);
  EXPECT_EQ(platform_.requests()[1].body, R"({"label":"ci","unscoped":true})");
  EXPECT_EQ(out_.str(), "zvt_new\n");
  EXPECT_EQ(err_.str(),
            "This is the only time the token is shown. Store it now.\nlabel: ci, scope: unscoped\n");
}

TEST_F(TokenCmdTest, RotateOfARevokedTokenDoesNotRevokeItAgain) {
  tokens(R"({"id":"tok_1","label":"old","organization":"acme","revokedAt":"2030-01-01T00:00:00Z"})");
  platform_.on("POST /cli/tokens", 201,
               R"({"id":"tok_2","label":"old","organization":"acme","token":"zvt_n"})");
  ASSERT_TRUE(run({"rotate", "tok_1"}).ok());
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /cli/tokens", "POST /cli/tokens"}));
  EXPECT_EQ(platform_.requests()[1].body, R"({"label":"old","organization":"acme"})");
  EXPECT_EQ(out_.str(), "zvt_n\n");
}

TEST_F(TokenCmdTest, ARefusedMintLeavesTheOldTokenAlone) {
  tokens(R"({"id":"tok_1","label":"ci"})");
  platform_.on("POST /cli/tokens", 403, R"({"error":"a scoped token cannot manage tokens"})");
  auto st = run({"rotate", "tok_1"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "could not mint the replacement token: a scoped token cannot manage tokens");
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /cli/tokens", "POST /cli/tokens"}));
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "");
}

// Standard output that refuses every write, as a full disk or a closed pipe does.
class FailingWriter final : public base::Writer {
 public:
  base::Status write(std::string_view) override { return base::newError("write: No space left on device"); }
};

// A minted secret that cannot be shown is revoked at once, or named for a
// revocation by hand; nothing is printed around it. Rotation then leaves the
// old token alone.
TEST_F(TokenCmdTest, ASecretThatCannotBeShownIsRevoked) {
  const std::string unseen = "; it was revoked at once (tok_9), so no token that nobody has seen stays live";
  const std::string byHand =
      ", and revoking it failed too (busy) \u2014 revoke tok_9 by hand with `zv token revoke "
      "tok_9`";
  const std::string writeFailed =
      "the new token could not be written to standard output (write: No space left on device)";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string secret;  // JSON-escaped
    bool outFails;
    int revokeStatus;
    std::string message;
  } cases[] = {
      {"full output", {"create", "--label", "ci", "--unscoped"}, "zvt_fine", true, 200, writeFailed + unseen},
      {"full output, revoke refused",
       {"create", "--label", "ci", "--unscoped"},
       "zvt_fine",
       true,
       503,
       writeFailed + byHand},
      {"control characters",
       {"create", "--label", "ci", "--unscoped"},
       "zvt_\\u001b[2Jx\\n",
       false,
       200,
       "the platform sent a token that holds control characters; it was not printed" + unseen},
      {"a blank",
       {"create", "--label", "ci", "--unscoped"},
       "zvt_a b",
       false,
       200,
       "the platform sent a token that holds white space; it was not printed" + unseen},
      {"rotation", {"rotate", "tok_1"}, "zvt_fine", true, 200, writeFailed + unseen},
  };
  for (const auto& c : cases) {
    tokens(R"({"id":"tok_1","label":"ci"})");
    platform_.on("POST /cli/tokens", 201, R"({"id":"tok_9","label":"ci","token":")" + c.secret + R"("})");
    platform_.on("DELETE /cli/tokens/tok_9", c.revokeStatus,
                 c.revokeStatus == 200 ? R"({"revoked":"tok_9"})" : R"({"error":"busy"})");
    platform_.on("DELETE /cli/tokens/tok_1", 200, R"({"revoked":"tok_1"})");
    out_.clear();
    err_.clear();
    FailingWriter full;
    auto r = NewRootCmd({"1.4.2", "0a1b2c3", "2030-01-02T03:04:05Z"},
                        {&in_, c.outFails ? static_cast<base::Writer*>(&full) : &out_, &err_}, settings_);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "token");
    auto st = r->Execute(base::Context::Background(), args);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().message(), c.message) << c.name;
    EXPECT_EQ(out_.str(), "") << c.name;
    EXPECT_EQ(err_.str(), "") << c.name;
    std::vector<std::string> sent = targets();
    EXPECT_EQ(sent.back(), "DELETE /cli/tokens/tok_9") << c.name;
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "DELETE /cli/tokens/tok_1"), 0) << c.name;
  }
}

// Rotating the token this command runs with, by where it came from.
struct InUseCase {
  const char* name;
  const char* source;            // "store", "environment", "flag" or "project file"
  std::string wantAfterNotices;  // stderr after the label line; {U}: endpoint, {S}: the store's path
};

class RotateTheTokenInUse : public TokenCmdTest, public testing::WithParamInterface<InUseCase> {
 protected:
  void SetUp() override {
    platform_.on("GET /cli/me", 200, R"({"username":"ada","tokenLabel":"laptop"})");
    tokens(R"({"id":"tok_a","label":"laptop","preview":"wxyz"})");
    platform_.on("POST /cli/tokens", 201,
                 R"({"id":"tok_b","label":"laptop","preview":"9876","token":"zvt_new_9876"})");
    platform_.on("DELETE /cli/tokens/tok_a", 200, R"({"revoked":"tok_a"})");
  }
  std::string fill(std::string s) const {
    for (auto [mark, with] : {std::pair<std::string, std::string>{"{U}", platform_.url()},
                              {"{S}", dir_.join("cfg/credentials.json")}})
      for (size_t p = 0; (p = s.find(mark, p)) != std::string::npos; p += with.size())
        s.replace(p, mark.size(), with);
    return s;
  }
  std::string stored() const {
    return "{\n  \"tokens\": {\n    \"" + platform_.url() + "\": \"" + std::string(kInUse) + "\"\n  }\n}\n";
  }
};

TEST_P(RotateTheTokenInUse, SavesOrNamesTheReplacement) {
  const std::string source = GetParam().source;
  std::optional<zvtest::ScopedEnv> noToken;
  if (source != "environment") noToken.emplace("ZV_TOKEN", std::nullopt);
  if (source == "store") dir_.write("cfg/credentials.json", stored(), 0600);
  if (source == "project file") dir_.write(".zv.yml", std::string("token: ") + kInUse + "\n");
  std::vector<std::string> args = {"rotate", "tok_a"};
  if (source == "flag") args.insert(args.end(), {"--token", kInUse});
  auto st = run(args);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(out_.str(), "zvt_new_9876\n");
  EXPECT_EQ(err_.str(),
            "This is the only time the token is shown. Store it now.\nlabel: laptop, scope: unscoped\n" +
                fill(GetParam().wantAfterNotices));
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /cli/tokens", "GET /cli/me", "POST /cli/tokens",
                                                 "DELETE /cli/tokens/tok_a"}));
  const auto store = dir_.read("cfg/credentials.json");
  if (source == "store") {
    EXPECT_EQ(store.value_or(""),
              "{\n  \"tokens\": {\n    \"" + platform_.url() + "\": \"zvt_new_9876\"\n  }\n}\n");
  } else {
    EXPECT_FALSE(store.has_value()) << *store;
  }
  EXPECT_EQ(err_.str().find("zvt_new_9876"), std::string::npos);
  EXPECT_EQ(err_.str().find(kInUse), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, RotateTheTokenInUse,
    testing::Values(
        InUseCase{"Store", "store", "Token saved for {U} ({S})\n"},
        InUseCase{"Environment", "environment",
                  "note: tok_a was the token this command ran with, from $ZV_TOKEN: put the new token "
                  "there in its place, the old one no longer works\n"},
        InUseCase{"Flag", "flag",
                  "note: tok_a was the token this command ran with, from --token: put the new token "
                  "there in its place, the old one no longer works\n"},
        InUseCase{"ProjectFile", "project file",
                  "note: tok_a was the token this command ran with, from .zv.yml: put the new token "
                  "there in its place, the old one no longer works\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The store holds the replacement before the revocation is even tried.
TEST_F(RotateTheTokenInUse, AFailedRevokeLeavesTheReplacementInTheStore) {
  zvtest::ScopedEnv noToken("ZV_TOKEN", std::nullopt);
  dir_.write("cfg/credentials.json", stored(), 0600);
  platform_.on("DELETE /cli/tokens/tok_a", 503, R"({"error":"busy"})");
  auto st = run({"rotate", "tok_a"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(
      st.error().message(),
      "minted the replacement but could not revoke tok_a: busy (revoke it by hand with `zv token revoke "
      "tok_a`)");
  EXPECT_NE(dir_.read("cfg/credentials.json").value_or("").find("zvt_new_9876"), std::string::npos);
}

// A replacement that cannot be stored leaves the old token live: nothing is revoked.
TEST_F(RotateTheTokenInUse, AStoreThatCannotBeWrittenStopsBeforeTheRevoke) {
  zvtest::ScopedEnv noToken("ZV_TOKEN", std::nullopt);
  dir_.write("cfg/credentials.json", stored(), 0600);
  // Files may not grow past 8 bytes: the store's temporary cannot be written (EFBIG).
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved), 0);
  struct rlimit limit {
  }, small{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  small = limit;
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = run({"rotate", "tok_a"});
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &saved, nullptr), 0);
  ASSERT_FALSE(st.ok());
  const std::string msg = st.error().message();
  EXPECT_TRUE(
      msg.starts_with("minted the replacement but could not store it in place of the old one: write " +
                      dir_.join("cfg/credentials.json") + ".tmp-"))
      << msg;
  EXPECT_TRUE(
      msg.ends_with(": File too large (tok_a stays live; store the new token with `zv login`, then revoke "
                    "the old one with `zv token revoke tok_a`)"))
      << msg;
  EXPECT_EQ(msg.find("zvt_new_9876"), std::string::npos);
  EXPECT_EQ(out_.str(), "zvt_new_9876\n");
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /cli/tokens", "GET /cli/me", "POST /cli/tokens"}));
  EXPECT_EQ(dir_.read("cfg/credentials.json").value_or(""), stored());
}

// Another token of the same label or preview is not the one in use.
TEST_F(RotateTheTokenInUse, AnotherTokenIsRotatedAsUsual) {
  zvtest::ScopedEnv noToken("ZV_TOKEN", std::nullopt);
  dir_.write("cfg/credentials.json", stored(), 0600);
  platform_.on("GET /cli/me", 200, R"({"username":"ada","tokenLabel":"desktop"})");
  ASSERT_TRUE(run({"rotate", "tok_a"}).ok());
  EXPECT_EQ(err_.str(),
            "This is the only time the token is shown. Store it now.\nlabel: laptop, scope: unscoped\n");
  EXPECT_EQ(dir_.read("cfg/credentials.json").value_or(""), stored());
}

}  // namespace
}  // namespace zv::cli
