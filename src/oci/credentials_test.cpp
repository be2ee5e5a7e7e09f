#include "oci/credentials.h"

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/env.h"
#include "tests/support/process.h"

namespace zv::oci {
namespace {

using namespace std::chrono_literals;

// Sets a variable for the scope and restores the old value on the way out.
using zvtest::ScopedEnv;

struct CredCase {
  std::string name;
  std::string config;
  std::string registry;
  std::string user, password, identityToken;
};

class LookupCredentialsTest : public testing::TestWithParam<CredCase> {};

TEST_P(LookupCredentialsTest, ReadsTheDockerConfig) {
  const CredCase& c = GetParam();
  zvtest::TempDir dir;
  dir.write("config.json", c.config);
  ScopedEnv env("DOCKER_CONFIG", dir.path());
  auto creds = LookupCredentials(base::Context(), c.registry);
  ASSERT_TRUE(creds.ok()) << creds.error().message();
  EXPECT_EQ(creds->username, c.user);
  EXPECT_EQ(creds->password, c.password);
  EXPECT_EQ(creds->identityToken, c.identityToken);
}

// "dTpw" is base64 of "u:p"; "dTpwOng=" of "u:p:x".
INSTANTIATE_TEST_SUITE_P(
    Cases, LookupCredentialsTest,
    testing::Values(
        CredCase{"Auth", R"({"auths":{"localhost:5000":{"auth":"dTpw"}}})", "localhost:5000", "u", "p", ""},
        CredCase{"PasswordWithColon", R"({"auths":{"r.example":{"auth":"dTpwOng="}}})", "r.example", "u",
                 "p:x", ""},
        CredCase{"KeyWithScheme", R"({"auths":{"https://r.example/v1/":{"auth":"dTpw"}}})", "r.example", "u",
                 "p", ""},
        CredCase{"UserAndPassword", R"({"auths":{"r.example":{"username":"a","password":"b"}}})", "r.example",
                 "a", "b", ""},
        CredCase{"IdentityToken", R"({"auths":{"r.example":{"identitytoken":"rt"}}})", "r.example", "", "",
                 "rt"},
        CredCase{"HubKey", R"({"auths":{"https://index.docker.io/v1/":{"auth":"dTpw"}}})", "docker.io", "u",
                 "p", ""},
        CredCase{"OtherRegistry", R"({"auths":{"r.example":{"auth":"dTpw"}}})", "other.example", "", "", ""},
        CredCase{"PortMatters", R"({"auths":{"localhost:5000":{"auth":"dTpw"}}})", "localhost:5001", "", "",
                 ""},
        CredCase{"NoAuths", R"({})", "r.example", "", "", ""},
        // Members of another type than a string count as missing.
        CredCase{"MembersOfOtherTypes",
                 R"({"auths":{"r.example":{"username":5,"password":["x"],"identitytoken":{},"auth":7}}})",
                 "r.example", "", "", ""},
        CredCase{"AuthOfOtherTypeKeepsTheUser",
                 R"({"auths":{"r.example":{"username":"a","password":"b","auth":null}}})", "r.example", "a",
                 "b", ""},
        CredCase{"HelpersOfOtherTypes", R"({"credHelpers":{"r.example":1},"credsStore":2})", "r.example", "",
                 "", ""}),
    [](const auto& info) { return info.param.name; });

TEST(LookupCredentialsTest, NoConfigurationIsAnonymous) {
  zvtest::TempDir dir;
  ScopedEnv env("DOCKER_CONFIG", dir.path());
  auto creds = LookupCredentials(base::Context(), "r.example");
  ASSERT_TRUE(creds.ok());
  EXPECT_TRUE(creds->empty());
}

TEST(LookupCredentialsTest, MalformedLoginFailsWithoutShowingIt) {
  zvtest::TempDir dir;
  dir.write("config.json", R"({"auths":{"r.example":{"auth":"c2VjcmV0"}}})");  // "secret", no colon
  ScopedEnv env("DOCKER_CONFIG", dir.path());
  auto creds = LookupCredentials(base::Context(), "r.example");
  ASSERT_FALSE(creds.ok());
  EXPECT_EQ(creds.error().message().find("secret"), std::string::npos);
  EXPECT_EQ(creds.error().message().find("c2VjcmV0"), std::string::npos);
}

// A docker-credential-test on PATH that records its arguments and input.
class HelperTest : public testing::Test {
 protected:
  void SetUp() override {
    bin_ = dir_.mkdir("bin");
    dir_.write(
        "bin/docker-credential-test",
        "#!/bin/sh\n"
        "echo \"$@\" > \"$(dirname \"$0\")/args\"\n"
        "read server\n"
        "printf '%s' \"$server\" > \"$(dirname \"$0\")/input\"\n"
        "case \"$server\" in\n"
        "  r.example) printf '{\"ServerURL\":\"r.example\",\"Username\":\"hu\",\"Secret\":\"hs\"}' ;;\n"
        "  tok.example) printf '{\"ServerURL\":\"tok.example\",\"Username\":\"<token>\",\"Secret\":\"rt\"}' "
        ";;\n"
        "  https://index.docker.io/v1/) printf '{\"Username\":\"hub\",\"Secret\":\"hubs\"}' ;;\n"
        "  broken.example) echo 'leaked-secret-text' >&2; exit 3 ;;\n"
        "  hang.example) sleep 1000 & echo $! > \"$(dirname \"$0\")/pid\"; wait ;;\n"
        "  chatty.example) yes ;;\n"
        "  chatty-stderr.example) yes >&2 ;;\n"
        "  *) echo 'credentials not found in native keychain'; exit 1 ;;\n"
        "esac\n",
        0755);
    path_ = std::make_unique<ScopedEnv>("PATH", bin_ + ":" + base::Getenv("PATH"));
    docker_ = std::make_unique<ScopedEnv>("DOCKER_CONFIG", dir_.path());
  }

  zvtest::TempDir dir_;
  std::string bin_;
  std::unique_ptr<ScopedEnv> path_, docker_;
};

TEST_F(HelperTest, CredHelperGetsTheServerOnItsInput) {
  dir_.write("config.json", R"({"auths":{"r.example":{"auth":"dTpw"}},"credHelpers":{"r.example":"test"}})");
  auto creds = LookupCredentials(base::Context(), "r.example");
  ASSERT_TRUE(creds.ok()) << creds.error().message();
  EXPECT_EQ(creds->username, "hu");
  EXPECT_EQ(creds->password, "hs");
  EXPECT_EQ(dir_.read("bin/input"), "r.example");
  EXPECT_EQ(dir_.read("bin/args"), "get\n");
}

TEST_F(HelperTest, CredsStoreServesEveryRegistry) {
  dir_.write("config.json", R"({"credsStore":"test"})");
  auto hub = LookupCredentials(base::Context(), "docker.io");
  ASSERT_TRUE(hub.ok()) << hub.error().message();
  EXPECT_EQ(hub->username, "hub");
  EXPECT_EQ(dir_.read("bin/input"), "https://index.docker.io/v1/");
  auto tok = LookupCredentials(base::Context(), "tok.example");
  ASSERT_TRUE(tok.ok());
  EXPECT_EQ(tok->identityToken, "rt");
  EXPECT_EQ(tok->username, "");
}

TEST_F(HelperTest, NotFoundIsAnonymous) {
  dir_.write("config.json", R"({"credsStore":"test"})");
  auto creds = LookupCredentials(base::Context(), "unknown.example");
  ASSERT_TRUE(creds.ok()) << creds.error().message();
  EXPECT_TRUE(creds->empty());
}

TEST_F(HelperTest, FailingHelperIsNamedButItsOutputIsNot) {
  dir_.write("config.json", R"({"credHelpers":{"broken.example":"test"}})");
  auto creds = LookupCredentials(base::Context(), "broken.example");
  ASSERT_FALSE(creds.ok());
  EXPECT_EQ(creds.error().message(), "credential helper docker-credential-test: exit status 3");
}

TEST_F(HelperTest, MissingHelperFails) {
  dir_.write("config.json", R"({"credHelpers":{"r.example":"absent"}})");
  auto creds = LookupCredentials(base::Context(), "r.example");
  ASSERT_FALSE(creds.ok());
  EXPECT_NE(creds.error().message().find("docker-credential-absent"), std::string::npos);
}

// True once pid has ended (gone, or a zombie waiting for its reaper); waits
// for the kill to land, not for a clock.
bool ended(const std::string& pid) {
  for (int i = 0; i < 5000; ++i) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

struct HelperLimitCase {
  std::string name;
  std::string registry;
  std::string message;
  bool startsChild;  // and records its pid
};

class HelperLimitTest : public HelperTest, public testing::WithParamInterface<HelperLimitCase> {};

TEST_P(HelperLimitTest, KilledPastItsLimit) {
  const HelperLimitCase& c = GetParam();
  dir_.write("config.json", R"({"credsStore":"test"})");
  HelperLimits limits;
  limits.timeout = 200ms;
  auto creds = LookupCredentials(base::Context(), c.registry, limits);
  ASSERT_FALSE(creds.ok());
  EXPECT_EQ(creds.error().message(), c.message);
  if (c.startsChild) {
    auto pid = dir_.read("bin/pid");
    ASSERT_TRUE(pid.has_value());
    EXPECT_TRUE(ended(pid->substr(0, pid->find('\n')))) << "what the helper started outlived it";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HelperLimitTest,
    testing::Values(
        HelperLimitCase{"NeverAnswers", "hang.example",
                        "credential helper docker-credential-test: no answer within 200ms", true},
        HelperLimitCase{"PrintsForEver", "chatty.example",
                        "credential helper docker-credential-test: output larger than 1048576 bytes", false},
        HelperLimitCase{"PrintsForEverOnStderr", "chatty-stderr.example",
                        "credential helper docker-credential-test: output larger than 1048576 bytes", false}),
    [](const auto& info) { return info.param.name; });

TEST_F(HelperTest, CancelEndsTheWaitForAHelper) {
  dir_.write("config.json", R"({"credsStore":"test"})");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto creds = LookupCredentials(ctx, "hang.example");  // the 30 s limit
  ASSERT_FALSE(creds.ok());
  EXPECT_TRUE(base::is(creds.error(), base::Canceled)) << creds.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

struct HelperAnswerCase {
  std::string name;
  std::string answer;
  bool ok;
  std::string user, password, identityToken;
};

class DecodeHelperAnswerTest : public testing::TestWithParam<HelperAnswerCase> {};

TEST_P(DecodeHelperAnswerTest, Decodes) {
  const HelperAnswerCase& c = GetParam();
  auto creds = DecodeHelperAnswer(c.answer, "docker-credential-x");
  ASSERT_EQ(creds.ok(), c.ok);
  if (!c.ok) {
    EXPECT_EQ(creds.error().message(), "credential helper docker-credential-x: output is not a JSON object");
    return;
  }
  EXPECT_EQ(creds->username, c.user);
  EXPECT_EQ(creds->password, c.password);
  EXPECT_EQ(creds->identityToken, c.identityToken);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeHelperAnswerTest,
    testing::Values(HelperAnswerCase{"Login", R"({"Username":"u","Secret":"s"})", true, "u", "s", ""},
                    HelperAnswerCase{"Token", R"({"Username":"<token>","Secret":"rt"})", true, "", "", "rt"},
                    HelperAnswerCase{"OtherTypes", R"({"Username":1,"Secret":[true]})", true, "", "", ""},
                    HelperAnswerCase{"NotAnObject", R"(["u","s"])", false, "", "", ""},
                    HelperAnswerCase{"NotJSON", "u:s", false, "", "", ""}),
    [](const auto& info) { return info.param.name; });

TEST(DecodeConfigTest, NamesTheHelperToAsk) {
  auto e = DecodeConfig(R"({"credHelpers":{"https://r.example/v1/":"h"},"credsStore":"s"})", "c.json",
                        "r.example");
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->helper, "h");
  EXPECT_TRUE(e->credentials.empty());
  auto store =
      DecodeConfig(R"({"credsStore":"s","auths":{"o.example":{"auth":"dTpw"}}})", "c.json", "o.example");
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(store->helper, "s");
  auto bad = DecodeConfig("[]", "c.json", "r.example");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "read c.json: not a JSON object");
}

TEST(Base64Test, RoundTrips) {
  for (std::string s : {"", "a", "ab", "abc", "abcd", "user:pa:ss\xff"}) {
    auto d = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d, s);
  }
  EXPECT_EQ(Base64Encode("u:p"), "dTpw");
  EXPECT_FALSE(Base64Decode("a*b").ok());
}

}  // namespace
}  // namespace zv::oci
