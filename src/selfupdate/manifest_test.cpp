#include "selfupdate/manifest.h"

#include <gtest/gtest.h>

#include "selfupdate/test_support.h"

namespace zv::selfupdate {
namespace {

using namespace std::chrono_literals;
using testing::ReleaseServer;

base::http::Client fresh(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  return base::http::Client(std::make_shared<base::http::Transport>(), limit);
}

struct DecodeCase {
  const char* name;
  const char* body;
  const char* wantErr;  // "" when it decodes
  const char* wantVersion;
  size_t wantArtifacts;
};

class DecodeManifestTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeManifestTest, Shapes) {
  const DecodeCase& c = GetParam();
  Manifest m;
  base::Error err = decodeManifest(c.body, m);
  EXPECT_EQ(err.message(), c.wantErr);
  if (!err) {
    EXPECT_EQ(m.Version, c.wantVersion);
    EXPECT_EQ(m.Artifacts.size(), c.wantArtifacts);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeManifestTest,
    ::testing::Values(
        DecodeCase{"Full",
                   R"({"channel":"dev","version":"1.2.3","artifacts":[{"os":"linux","arch":"amd64"},{}]})",
                   "", "1.2.3", 2},
        DecodeCase{"UnknownMembersIgnored", R"({"version":"1","extra":{"a":[1]},"artifacts":null})", "", "1",
                   0},
        DecodeCase{"NullArtifactKept", R"({"version":"1","artifacts":[null]})", "", "1", 1},
        DecodeCase{"Null", "null", "", "", 0}, DecodeCase{"Empty", "", "unexpected end of JSON input", "", 0},
        DecodeCase{"Array", "[]", "json: cannot unmarshal array into a value of type Manifest", "", 0},
        DecodeCase{"VersionNumber", R"({"version":1})",
                   "json: cannot unmarshal number into Manifest.version of type string", "", 0},
        DecodeCase{"ArtifactsObject", R"({"version":"1","artifacts":{}})",
                   "json: cannot unmarshal object into Manifest.artifacts of type array", "", 0},
        DecodeCase{"ArtifactString", R"({"version":"1","artifacts":["x"]})",
                   "json: cannot unmarshal string into Manifest.artifacts of type Artifact", "", 0},
        DecodeCase{"SizeFraction", R"({"version":"1","artifacts":[{"size":1.5}]})",
                   "json: cannot unmarshal number into Artifact.size of type int64", "", 0},
        DecodeCase{"SizeTooLarge", R"({"version":"1","artifacts":[{"size":18446744073709551615}]})",
                   "json: cannot unmarshal number into Artifact.size of type int64", "", 0},
        DecodeCase{"UrlBool", R"({"version":"1","artifacts":[{"url":true}]})",
                   "json: cannot unmarshal bool into Artifact.url of type string", "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeManifestTest, TruncatedIsInvalidJSON) {
  Manifest m;
  base::Error err = decodeManifest(R"({"version":"1.2)", m);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("invalid JSON: ")) << err.message();
}

TEST(ForTest, FirstExactMatchInListOrder) {
  Manifest m;
  m.Artifacts = {{"linux", "arm64", "a", "", 0, ""},
                 {"Linux", "amd64", "b", "", 0, ""},
                 {"linux", "amd64", "c", "", 0, ""},
                 {"linux", "amd64", "d", "", 0, ""}};
  auto a = For(m, "linux", "amd64");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->File, "c");
  EXPECT_FALSE(For(m, "windows", "amd64"));
  EXPECT_FALSE(For(m, "linux", "AMD64"));
}

TEST(StatusTextTest, CodeAndReason) {
  EXPECT_EQ(statusText(404), "404 Not Found");
  EXPECT_EQ(statusText(503), "503 Service Unavailable");
  EXPECT_EQ(statusText(599), "599");
}

TEST(FetchManifestTest, AsksForJSONWithoutCredentials) {
  ReleaseServer s;
  s.set("/install/dev.json", 200, R"({"channel":"dev","version":"1.4.3","artifacts":[]})");
  // A trailing slash on the endpoint is not doubled.
  auto m = fetchManifest(base::Context(), fresh(), s.url("//"), "dev");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->Version, "1.4.3");
  EXPECT_EQ(m->Channel, "dev");
  auto seen = s.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/install/dev.json");
  EXPECT_EQ(seen[0].headers["accept"], "application/json");
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
  EXPECT_EQ(seen[0].headers.count("cookie"), 0u);
}

struct FailureCase {
  const char* name;
  int status;
  std::string body;
  std::string want;  // "%s" stands for the endpoint
};

class FetchManifestFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FetchManifestFailureTest, Message) {
  const FailureCase& c = GetParam();
  ReleaseServer s;
  s.set("/install/stable.json", c.status, c.body);
  auto m = fetchManifest(base::Context(), fresh(), s.url(), "stable");
  ASSERT_FALSE(m.ok());
  std::string want = c.want;
  if (size_t p = want.find("%s"); p != std::string::npos) want.replace(p, 2, s.url());
  EXPECT_EQ(m.error().message(), want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FetchManifestFailureTest,
    ::testing::Values(
        FailureCase{"NotFoundEmpty", 404, "", "%s has no stable channel manifest (404 Not Found)"},
        FailureCase{"NotFoundPlainText", 404, "404 page not found\n",
                    "%s has no stable channel manifest (404 Not Found)"},
        FailureCase{"EmptyErrorMember", 500, R"({"error":""})",
                    "%s has no stable channel manifest (500 Internal Server Error)"},
        FailureCase{"ErrorMember", 503, R"({"error":"releases are being published"})",
                    "releases are being published (503 Service Unavailable)"},
        FailureCase{"ErrorMemberEscaped", 403, "{\"error\":\"no\\u001b[2J\"}", "no\\x1b[2J (403 Forbidden)"},
        FailureCase{"NoVersion", 200, R"({"channel":"stable","artifacts":[]})",
                    "the stable manifest names no version"},
        FailureCase{"NullBody", 200, "null", "the stable manifest names no version"},
        FailureCase{"NotJSON", 200, "<html>",
                    "the stable manifest is not JSON: invalid JSON: parse error at line 1, "
                    "column 1: syntax error while parsing value - invalid literal"},
        FailureCase{
            "WrongShape", 200, R"({"version":["1"]})",
            "the stable manifest is not JSON: json: cannot unmarshal array into Manifest.version of type "
            "string"},
        // A body over 1 MiB is cut there, so it is not JSON any more.
        FailureCase{
            "Oversized", 200, "{\"version\":\"1\",\"padding\":\"" + std::string(2 << 20, 'x') + "\"}",
            "the stable manifest is not JSON: invalid JSON: parse error at line 1, column 1048577: syntax "
            "error while parsing value - invalid string: missing closing quote"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FetchManifestTest, ExactlyOneMebibyteIsRead) {
  ReleaseServer s;
  std::string prefix = R"({"version":"1.0","pad":")";
  std::string body = prefix + std::string(kManifestLimit - prefix.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), kManifestLimit);
  s.set("/install/dev.json", 200, body);
  auto m = fetchManifest(base::Context(), fresh(), s.url(), "dev");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->Version, "1.0");
}

TEST(FetchManifestTest, TransportFailureNamesEndpointAndChannel) {
  ReleaseServer s;
  std::string closed = s.url();
  {
    // A port nobody listens on.
    ReleaseServer gone;
    closed = gone.url();
  }
  auto m = fetchManifest(base::Context(), fresh(), closed, "dev");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "asking " + closed + " what is on the dev channel: Get \"" + closed +
                                     "/install/dev.json\": dial tcp " + closed.substr(7) +
                                     ": connect: connection refused");
  EXPECT_TRUE(base::as<base::http::TransportError>(m.error()));
}

TEST(FetchManifestTest, SlowServerIsCutByTheRequestLimit) {
  ReleaseServer s;
  ReleaseServer::Answer a;
  a.body = R"({"version":"1"})";
  a.delay = 1500ms;
  s.set("/install/dev.json", a);
  auto start = std::chrono::steady_clock::now();
  auto m = fetchManifest(base::Context(), fresh(std::chrono::milliseconds(200)), s.url(), "dev");
  ASSERT_FALSE(m.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  EXPECT_TRUE(m.error().message().starts_with("asking " + s.url() + " what is on the dev channel: Get \""))
      << m.error().message();
}

TEST(FetchManifestTest, CancelEndsTheWait) {
  ReleaseServer s;
  ReleaseServer::Answer a;
  a.delay = 1500ms;
  s.set("/install/dev.json", a);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  auto m = fetchManifest(ctx, fresh(), s.url(), "dev");
  t.join();
  ASSERT_FALSE(m.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  EXPECT_TRUE(base::is(m.error(), base::Canceled)) << m.error().message();
}

TEST(UpdateSourceTest, PlainHTTPOnlyOnLoopback) {
  // Nothing is asked of a plain-http endpoint off the machine.
  auto m = fetchManifest(base::Context(), fresh(), "http://updates.example.com/", "stable");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(
      m.error().message(),
      "asking http://updates.example.com/ what is on the stable channel: "
      "\"http://updates.example.com/install/stable.json\" is not an https address \u2014 zv takes updates "
      "only over https (plain http only from a loopback address)");
}

TEST(UpdateSourceTest, RedirectOffHTTPSIsRefused) {
  ReleaseServer s;
  ReleaseServer::Answer a;
  a.status = 302;
  a.location = "http://mirror.example.com/dev.json";
  s.set("/install/dev.json", a);
  auto m = fetchManifest(base::Context(), fresh(), s.url(), "dev");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(
      m.error().message(),
      "asking " + s.url() +
          " what is on the dev channel: Get \"http://mirror.example.com/dev.json\": "
          "\"http://mirror.example.com/dev.json\" is not an https address \u2014 zv takes updates only over "
          "https (plain http only from a loopback address)");
}

}  // namespace
}  // namespace zv::selfupdate
