#include "upload/records.h"

#include <gtest/gtest.h>

namespace zv::upload {
namespace {

struct ManifestCase {
  const char* name;
  manifest m;
  std::string json;
};

class ManifestTest : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(ManifestTest, EncodesCompactlyInMemberOrder) {
  auto got = encodeManifest(GetParam().m);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, GetParam().json);
}

manifest full() {
  manifest m;
  m.Deployment = "main";
  m.Contexts = {{"api", "aa", "Dockerfile", {}},
                {"web", "bb", "docker/web.Dockerfile", {{"base", "cc", ""}, {"node", "dd", "image"}}}};
  m.Images = {{"cache", "ghcr.io/x/redis:7", "ee"}, {"queue", "ghcr.io/x/redis:7", "ee"}};
  m.Force = true;
  m.Partial = true;
  return m;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestTest,
    ::testing::Values(
        ManifestCase{"nothing", manifest{}, R"({"client":"zv","contexts":null})"},
        ManifestCase{"deploymentOnly", manifest{"zv", "preview", {}, {}, false, false},
                     R"({"client":"zv","deployment":"preview","contexts":null})"},
        ManifestCase{"full", full(),
                     R"({"client":"zv","deployment":"main","contexts":[)"
                     R"({"service":"api","contextSha256":"aa","dockerfile":"Dockerfile"},)"
                     R"({"service":"web","contextSha256":"bb","dockerfile":"docker/web.Dockerfile",)"
                     R"("additionalContexts":[{"name":"base","contextSha256":"cc"},)"
                     R"({"name":"node","contextSha256":"dd","kind":"image"}]}],)"
                     R"("images":[{"service":"cache","image":"ghcr.io/x/redis:7","contextSha256":"ee"},)"
                     R"({"service":"queue","image":"ghcr.io/x/redis:7","contextSha256":"ee"}],)"
                     R"("force":true,"partial":true})"},
        ManifestCase{"textKeptAsIs", manifest{"zv", "a\"b<c>é", {}, {}, false, false},
                     "{\"client\":\"zv\",\"deployment\":\"a\\\"b<c>\xc3\xa9\",\"contexts\":null}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ManifestTest, InvalidUTF8FailsToEncode) {
  manifest m;
  m.Deployment = "\xff";
  auto got = encodeManifest(m);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("invalid UTF-8"), std::string::npos) << got.error().message();
}

TEST(ManifestTest, FromBundleKeepsOnlyUploadedAdditionalContexts) {
  bundle::Bundle b;
  b.Partial = true;
  bundle::Context web;
  web.Service = "web";
  web.SHA256 = "w";
  web.Dockerfile = "Dockerfile";
  bundle::AdditionalContext packed;
  packed.Name = "base";
  packed.Local = true;
  packed.SHA256 = "p";
  bundle::AdditionalContext image;
  image.Name = "node";
  image.Kind = "image";
  image.SHA256 = "i";
  bundle::AdditionalContext reference;
  reference.Name = "ref";
  reference.Reference = "docker-image://alpine";
  web.AdditionalContexts = {packed, image, reference};
  b.Contexts = {web};
  manifest m = newManifest(b, {{"db", "pg", "x", "/tmp/x"}}, "", false);
  manifest want;
  want.Contexts = {{"web", "w", "Dockerfile", {{"base", "p", ""}, {"node", "i", "image"}}}};
  want.Images = {{"db", "pg", "x"}};
  want.Partial = true;
  EXPECT_EQ(m, want);
}

struct DecodeCase {
  const char* name;
  std::string body;
  Deployment want;
  std::string err;  // empty: success
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, Decodes) {
  auto got = decodeDeployment(GetParam().body);
  if (GetParam().err.empty()) {
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, GetParam().want);
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message().substr(0, GetParam().err.size()), GetParam().err) << got.error().message();
    // The decoder's failure never quotes the answer, which may hold a token.
    EXPECT_EQ(got.error().message().find("SECRET"), std::string::npos) << got.error().message();
    EXPECT_EQ(got.error().message().find("last read"), std::string::npos) << got.error().message();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeTest,
    ::testing::Values(
        DecodeCase{"full",
                   R"({"id":"rev_1","sequence":7,"status":"pending","digest":"sha256:ab","url":"https://x/r/7",)"
                   R"("warning":"low credit","extra":{"a":1}})",
                   {"rev_1", 7, "pending", "sha256:ab", "https://x/r/7", "low credit"},
                   ""},
        DecodeCase{"missingAndNull", R"({"id":"rev_2","url":null,"sequence":null})", {"rev_2", 0, "", "", "", ""},
                   ""},
        DecodeCase{"null", "null", {}, ""},
        DecodeCase{"empty", "", {}, "unexpected end of JSON input"},
        DecodeCase{"cut", R"({"id":"rev_1","seq)", {}, "invalid JSON: parse error"},
        DecodeCase{"cutInAToken", R"({"id":"rev_1","token":"zv_SECRETVALUE)", {}, "invalid JSON: parse error"},
        DecodeCase{"junkAfterAToken", R"({"id":"rev_1","token":"zv_SECRETVALUE"} zv_SECRETVALUE)", {},
                   "invalid JSON: parse error"},
        DecodeCase{"array", "[]", {}, "json: cannot unmarshal array into a value of type object"},
        DecodeCase{"wrongType", R"({"sequence":"7"})", {},
                   "json: cannot unmarshal string into member \"sequence\" of type int64"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zv::upload
