#include "oci/reference.h"

#include <gtest/gtest.h>

#include "base/host.h"
#include "oci/digest.h"

namespace zv::oci {
namespace {

const std::string kD = "sha256:" + std::string(64, 'a');

struct RefCase {
  std::string text, registry, repository, tag, digest;
};

class ParseReferenceTest : public testing::TestWithParam<RefCase> {};

TEST_P(ParseReferenceTest, Parses) {
  const RefCase& c = GetParam();
  auto r = ParseReference(c.text);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->registry, c.registry);
  EXPECT_EQ(r->repository, c.repository);
  EXPECT_EQ(r->tag, c.tag);
  EXPECT_EQ(r->digest, c.digest);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseReferenceTest,
    testing::Values(RefCase{"alpine", "docker.io", "library/alpine", "latest", ""},
                    RefCase{"postgres:16", "docker.io", "library/postgres", "16", ""},
                    RefCase{"library/nginx", "docker.io", "library/nginx", "latest", ""},
                    RefCase{"docker.io/library/nginx", "docker.io", "library/nginx", "latest", ""},
                    RefCase{"index.docker.io/x/y", "docker.io", "x/y", "latest", ""},
                    RefCase{"docker.io/alpine", "docker.io", "library/alpine", "latest", ""},
                    RefCase{"team/app:1.2", "docker.io", "team/app", "1.2", ""},
                    RefCase{"localhost/app", "localhost", "app", "latest", ""},
                    RefCase{"localhost:5000/app", "localhost:5000", "app", "latest", ""},
                    RefCase{"10.0.0.5:5000/team/app:1", "10.0.0.5:5000", "team/app", "1", ""},
                    RefCase{"10.0.0.5:5000/team/app:1@" + kD, "10.0.0.5:5000", "team/app", "1", kD},
                    RefCase{"ghcr.io/o/app@" + kD, "ghcr.io", "o/app", "", kD},
                    RefCase{"[::1]:5000/app:x", "[::1]:5000", "app", "x", ""},
                    RefCase{"Docker.io/x/y", "Docker.io", "x/y", "latest", ""},
                    RefCase{"reg.example/a.b/c_d/e__f/g--h:T_1.x-y", "reg.example", "a.b/c_d/e__f/g--h",
                            "T_1.x-y", ""}));

class BadReferenceTest : public testing::TestWithParam<std::string> {};

TEST_P(BadReferenceTest, Fails) {
  auto r = ParseReference(GetParam());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("invalid reference format"), std::string::npos) << r.error().message();
}

INSTANTIATE_TEST_SUITE_P(Cases, BadReferenceTest,
                         testing::Values("", ":tag", "team/UPPER", "app@sha256:abc",
                                         "app@md5:" + std::string(32, 'a'),
                                         "app@sha256:" + std::string(64, 'A'), "app:", "app:-x", "a//b",
                                         "reg.example/-a", "reg.example/a_", "a/b:" + std::string(129, 't'),
                                         "reg.example:/a", "app@sha256:" + std::string(64, 'a') + "/../x"));

TEST(ReferenceTest, IdentifierPrefersTheDigest) {
  auto r = ParseReference("localhost:5000/app:1@" + kD);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Identifier(), kD);
  auto t = ParseReference("localhost:5000/app:1");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->Identifier(), "1");
}

TEST(ReferenceTest, DockerHubIsReachedAtItsRegistryHost) {
  auto r = ParseReference("alpine");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->APIHost(), "registry-1.docker.io");
  auto l = ParseReference("localhost:5000/a");
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->APIHost(), "localhost:5000");
}

struct HostCase {
  std::string host;
  bool loopback;
};

class LoopbackTest : public testing::TestWithParam<HostCase> {};

TEST_P(LoopbackTest, Decides) {
  EXPECT_EQ(base::IsLoopbackHost(HostOf(GetParam().host)), GetParam().loopback);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoopbackTest,
                         testing::Values(HostCase{"localhost", true}, HostCase{"localhost:5000", true},
                                         HostCase{"127.0.0.1:5000", true}, HostCase{"127.8.9.10", true},
                                         HostCase{"[::1]:5000", true}, HostCase{"[::2]:5000", false},
                                         HostCase{"128.0.0.1", false}, HostCase{"localhost.example", false},
                                         HostCase{"10.0.0.5:5000", false},
                                         HostCase{"127.0.0.1.nip.io", false}));

struct DigestCase {
  std::string digest;
  bool valid;
};

class ValidDigestTest : public testing::TestWithParam<DigestCase> {};

TEST_P(ValidDigestTest, Decides) { EXPECT_EQ(ValidDigest(GetParam().digest), GetParam().valid); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ValidDigestTest,
    testing::Values(DigestCase{"sha256:" + std::string(64, '0'), true},
                    DigestCase{"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                               true},
                    DigestCase{"sha256:" + std::string(63, '0'), false},
                    DigestCase{"sha256:" + std::string(65, '0'), false},
                    DigestCase{"sha256:" + std::string(64, 'F'), false},
                    DigestCase{"sha512:" + std::string(64, '0'), false},
                    DigestCase{"sha256:../../" + std::string(58, '0'), false},
                    DigestCase{"sha256:" + std::string(63, '0') + "/", false}, DigestCase{"", false}));

TEST(DigestTest, HashesInPieces) {
  Sha256 h;
  h.update("ab");
  h.update("c");
  EXPECT_EQ(h.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(DigestOf("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace zv::oci
