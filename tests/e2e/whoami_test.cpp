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

}  // namespace
