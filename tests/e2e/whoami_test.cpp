// `zv whoami` against the dev platform: each token source, an identity without
// a token label or without a display name, no token at all, and a platform
// without the /cli API.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/platform_child.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

using zve2e::kToken;
using zve2e::Platform;
using zve2e::zvOptions;
using Lines = std::vector<std::string>;

zvtest::RunOptions withoutEnvToken(const Platform& p, const zvtest::TempDir& home,
                                   std::vector<std::string> args) {
  auto o = zvOptions(p, home, std::move(args));
  o.env.erase("ZV_TOKEN");
  return o.withoutEnv("ZV_TOKEN");
}

TEST(Whoami, EachTokenSource) {
  Platform p;
  ASSERT_FALSE(p.url().empty());
  struct Case {
    const char* name;
    bool env;
    std::string project;
    std::string store;
    Lines flags;
    std::string source;
  } cases[] = {
      {"environment", true, "", "", {}, "$ZV_TOKEN"},
      {"flag", false, "", "", {"--token", kToken}, "--token"},
      {"project file", false, std::string("token: ") + kToken + "\n", "", {}, ".zv.yml"},
      {"credential store", false, "", kToken, {}, "the credential store"},
  };
  for (const auto& c : cases) {
    zvtest::TempDir home;
    if (!c.project.empty()) home.write(".zv.yml", c.project);
    if (!c.store.empty())
      home.write("config/credentials.json", "{\"tokens\":{\"" + p.url() + "\":\"" + c.store + "\"}}", 0600);
    Lines args = {"whoami"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = zvtest::RunProgram(ZV_BINARY, c.env ? zvOptions(p, home, args) : withoutEnvToken(p, home, args));
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.out, "Ada Lovelace <ada@example.com>\ntoken:    devplatform (from " + c.source +
                         ")\nendpoint: " + p.url() + "\n")
        << c.name;
  }
  zve2e::expectSeededTokenAndJSON(p);
}

TEST(Whoami, WithoutALabelOrADisplayName) {
  // The seeded token with an empty label, and a user without a display name.
  Platform p(R"({"identity":{"username":"ada","email":"ada@example.com"},"organizations":[],)"
             R"("applications":[],"services":[],"engines":[],)"
             R"("tokens":[{"id":"tok_seed","label":"","createdAt":"2030-01-01T00:00:00Z"}]})");
  ASSERT_FALSE(p.url().empty());
  zvtest::TempDir home;
  auto r = zvtest::RunProgram(ZV_BINARY, zvOptions(p, home, {"whoami"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ada <ada@example.com>\nendpoint: " + p.url() + "\n");
  EXPECT_EQ(p.requestLines(), Lines{"GET /cli/me"});
}

TEST(Whoami, NoTokenFailsBeforeAnyRequest) {
  Platform p;
  zvtest::TempDir home;
  auto r = zvtest::RunProgram(ZV_BINARY, withoutEnvToken(p, home, {"whoami"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zv: no API token for " + p.url() +
                       ": run `zv login`, pass --token, set $ZV_TOKEN, or put `token:` in .zv.yml\n");
  EXPECT_EQ(p.requestLines(), Lines{});
}

TEST(Whoami, APlatformWithoutTheCliAPI) {
  Platform p("", {"old,route=/cli*"});
  zvtest::TempDir home;
  auto r = zvtest::RunProgram(ZV_BINARY, zvOptions(p, home, {"whoami"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zv: " + p.url() + " has no /cli API \u2014 `zv apps` needs a newer platform\n");
  EXPECT_EQ(p.requestLines(), Lines{"GET /cli/me"});
}

TEST(Whoami, ARevokedTokenIsThePlatformsRefusal) {
  Platform p;
  zvtest::TempDir home;
  auto r = zvtest::RunProgram(ZV_BINARY, zvOptions(p, home, {"whoami", "--token", "zvt_unknown_0000"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("zv: ")) << r.err;
  EXPECT_EQ(r.err.find("zvt_unknown_0000"), std::string::npos) << r.err;
}

// The token ladder against a cloned repository's .zv.yml: a token from
// --token or $ZV_TOKEN goes to the endpoint that only the project file names
// only when something else vouches for it; otherwise nothing is sent at all.
TEST(Whoami, ATokenGoesWhereOnlyTheProjectFilePointsOnlyWhenVouchedFor) {
  Platform p;
  ASSERT_FALSE(p.url().empty());
  const std::string who = "Ada Lovelace <ada@example.com>\n";
  struct Case {
    const char* name;
    bool envToken;
    Lines flags;
    bool stored;       // a login for the project's endpoint
    bool envEndpoint;  // ZV_ENDPOINT names it as well
    std::string err;   // "" when whoami goes ahead
  } cases[] = {
      {"$ZV_TOKEN", true, {}, false, false, "$ZV_TOKEN"},
      {"--token", false, {"--token", kToken}, false, false, "--token"},
      {"after a login there", true, {}, true, false, ""},
      {"confirmed with --endpoint", true, {"--endpoint", ""}, false, false, ""},
      {"ZV_ENDPOINT names it", true, {}, false, true, ""},
  };
  for (const auto& c : cases) {
    zvtest::TempDir home;
    home.write(".zv.yml", "endpoint: " + p.url() + "\n");
    if (c.stored)
      home.write("config/credentials.json", "{\"tokens\":{\"" + p.url() + "\":\"zvt_other_login\"}}", 0600);
    Lines args = {"whoami"};
    for (const auto& f : c.flags) args.push_back(f.empty() ? p.url() : f);
    auto o = c.envToken ? zvOptions(p, home, args) : withoutEnvToken(p, home, args);
    if (!c.envEndpoint) {
      o.env.erase("ZV_ENDPOINT");
      o.withoutEnv("ZV_ENDPOINT");
    }
    const size_t before = p.requestLines().size();
    auto r = zvtest::RunProgram(ZV_BINARY, o);
    if (c.err.empty()) {
      EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
      EXPECT_TRUE(r.out.starts_with(who)) << c.name << ": " << r.out;
      EXPECT_EQ(p.requestLines().size(), before + 1) << c.name;
      continue;
    }
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "zv: .zv.yml sends this command to " + p.url() + "; zv does not send " + c.err +
                         " to an endpoint that only the project file names \u2014 pass --endpoint " +
                         p.url() + " to confirm it, or run `zv login` there\n")
        << c.name;
    EXPECT_EQ(p.requestLines().size(), before) << c.name << ": nothing may be sent";
    EXPECT_EQ(r.err.find(kToken), std::string::npos) << c.name;
  }
}

TEST(Whoami, NoTokenOverPlainHTTPToAHostThatIsNotLoopback) {
  Platform p;
  zvtest::TempDir home;
  auto r =
      zvtest::RunProgram(ZV_BINARY, zvOptions(p, home, {"whoami", "--endpoint", "http://203.0.113.7:9"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      r.err,
      "zv: the API token is not sent to http://203.0.113.7:9 over plain http: anyone on the network path "
      "could read it \u2014 use https (plain http is only for a loopback address)\n");
}

// With no token anywhere and a store that cannot be read, whoami says where
// and why, not "run `zv login`" (which could not save a token there either).
TEST(Whoami, AnUnreadableStoreIsNamedWithWhy) {
  Platform p;
  struct Case {
    const char* name;
    std::string why;
    void (*make)(const zvtest::TempDir&);
  } cases[] = {
      {"a directory", "read {}: Is a directory",
       [](const zvtest::TempDir& h) { h.mkdir("config/credentials.json"); }},
      {"over 1 MiB", "read {}: larger than 1048576 bytes",
       [](const zvtest::TempDir& h) {
         h.write("config/credentials.json", std::string((1 << 20) + 10, ' '), 0600);
       }},
      {"corrupt",
       "parse {}: parse error at line 1, column 2: syntax error while parsing object key - invalid "
       "literal",
       [](const zvtest::TempDir& h) { h.write("config/credentials.json", "{zvt_1234", 0600); }},
  };
  for (const auto& c : cases) {
    zvtest::TempDir home;
    c.make(home);
    auto r = zvtest::RunProgram(ZV_BINARY, withoutEnvToken(p, home, {"whoami"}));
    EXPECT_EQ(r.status, 1) << c.name;
    std::string why = c.why;
    why.replace(why.find("{}"), 2, home.join("config/credentials.json"));
    EXPECT_EQ(r.err, "zv: no API token for " + p.url() + ": the credential store is unreadable (" + why +
                         ") \u2014 fix it, then run `zv login`; or pass --token or set $ZV_TOKEN\n")
        << c.name;
    EXPECT_EQ(r.err.find("zvt_1234"), std::string::npos) << c.name;
  }
  EXPECT_EQ(p.requestLines(), Lines{});
}

}  // namespace
