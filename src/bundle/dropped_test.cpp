#include "bundle/dropped.h"

#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zv::bundle {

void PrintTo(const Dropped& d, std::ostream* os) { *os << d.String(); }

namespace {

struct Case {
  const char* name;
  const char* yaml;
  std::vector<Dropped> want;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DroppedKeysTest : public ::testing::TestWithParam<Case> {};

TEST_P(DroppedKeysTest, Reports) {
  const Case& c = GetParam();
  auto got = DroppedKeys(c.yaml);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, c.want);
}

// The shape the loader renders: its own name and default networks included.
constexpr const char* kSupportedOnly = R"(name: shop
services:
  api:
    build:
      context: /src/api
      dockerfile: Dockerfile
    environment:
      MODE: prod
    networks:
      default: null
    ports:
      - mode: ingress
        target: 8080
        published: "8080"
        protocol: tcp
    deploy:
      replicas: 2
  db:
    image: postgres:16
    networks:
      default: null
networks:
  default:
    name: shop_default
)";

INSTANTIATE_TEST_SUITE_P(
    Cases, DroppedKeysTest,
    ::testing::Values(
        Case{"SupportedOnly", kSupportedOnly, {}}, Case{"Empty", "", {}}, Case{"NullDocument", "~\n", {}},
        // Its values are in environment, which is what the platform reads.
        Case{"EnvFileIsActedOn",
             "services:\n  web:\n    image: nginx\n    env_file:\n      - path: /p/.env\n        required: "
             "true\n"
             "    environment:\n      A: \"1\"\n    labels: {a: b}\n",
             {{"web", "labels"}}},
        Case{"ServiceKeysSorted",
             "services:\n  web:\n    image: nginx\n    volumes: [data:/data]\n    depends_on: [db]\n",
             {{"web", "depends_on"}, {"web", "volumes"}}},
        Case{"DeployTree",
             "services:\n  s:\n    deploy:\n      replicas: 1\n      placement:\n        constraints: []\n"
             "      resources:\n        limits:\n          cpus: '0.5'\n          pids: 10\n",
             {{"s", "deploy.placement"}, {"s", "deploy.resources.limits.pids"}}},
        Case{"DeployReservations",
             "services:\n  s:\n    deploy:\n      resources:\n        reservations:\n          memory: 1g\n"
             "          devices: []\n",
             {{"s", "deploy.resources.reservations.devices"}}},
        Case{"MappingUnderPermittedLeaf",
             "services:\n  s:\n    deploy:\n      replicas:\n        b: 1\n        a: 2\n",
             {{"s", "deploy.replicas.a"}, {"s", "deploy.replicas.b"}}},
        Case{"DeployDepthFirst",
             "services:\n  s:\n    deploy:\n      update_config: {}\n      resources:\n        limits:\n"
             "          zz: 1\n        aa: {}\n      mode: global\n",
             {{"s", "deploy.mode"},
              {"s", "deploy.resources.aa"},
              {"s", "deploy.resources.limits.zz"},
              {"s", "deploy.update_config"}}},
        Case{"DeployNotMapping", "services:\n  s:\n    deploy: [replicas]\n", {}},
        Case{"Healthcheck",
             "services:\n  s:\n    healthcheck:\n      test: [CMD, true]\n      start_interval: 1s\n"
             "      foo: 1\n",
             {{"s", "healthcheck.foo"}}},
        Case{"HealthcheckNotMapping", "services:\n  s:\n    healthcheck: yes\n", {}},
        Case{"Extensions",
             "x-zarvo: {}\nservices:\n  s:\n    x-zarvo:\n      http: {port: 80}\n      tls: true\n"
             "    x-other: 1\n",
             {{"", "x-zarvo"}, {"s", "x-other"}, {"s", "x-zarvo.tls"}}},
        Case{"TopLevel",
             "volumes:\n  data: {}\nnetworks:\n  default: {}\n  back: {}\nservices: {}\nversion: '3'\n"
             "secrets: {}\nconfigs: {}\n",
             {{"", "networks"}, {"", "volumes"}}},
        Case{"TopLevelBeforeServices",
             "services:\n  a:\n    volumes: []\nzzz: 1\n",
             {{"", "zzz"}, {"a", "volumes"}}},
        Case{"NetworksShapes",
             "services:\n  a:\n    networks: [default]\n  b:\n    networks: {}\n  c:\n    networks:\n"
             "  d:\n    networks:\n      default:\n      front:\n",
             {{"a", "networks"}, {"c", "networks"}, {"d", "networks"}}},
        Case{"NameAnywhereInjected", "name: p\nservices:\n  a:\n    name: other\n", {}},
        Case{"NameBelowNotInjected",
             "services:\n  a:\n    healthcheck:\n      name: x\n",
             {{"a", "healthcheck.name"}}},
        Case{"ServiceNotMapping", "services:\n  a: null\n  b: [1]\n  c:\n    ipc: host\n", {{"c", "ipc"}}},
        Case{"ServicesNotMapping", "services: [a, b]\nfoo: 1\n", {{"", "foo"}}},
        Case{"ByteOrder",
             "services:\n  b:\n    Z: 1\n    a: 1\n    \"\\xe9\": 1\n  A:\n    x: 1\n",
             {{"A", "x"}, {"b", "Z"}, {"b", "a"}, {"b", "\xc3\xa9"}}},
        Case{"QuotedAndNumericKeys", "services:\n  \"1\":\n    2: x\n", {{"1", "2"}}},
        Case{"AliasesShared",
             "x-base: &b\n  labels: {a: b}\nservices:\n  a: *b\n  c:\n    <<: *b\n",
             {{"", "x-base"}, {"a", "labels"}, {"c", "<<"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DroppedString, Forms) {
  EXPECT_EQ((Dropped{"web", "volumes"}).String(), R"(service "web": key "volumes")");
  EXPECT_EQ((Dropped{"", "volumes"}).String(), R"(top-level key "volumes")");
  EXPECT_EQ((Dropped{"a\"b", "deploy.x\n"}).String(), R"(service "a\"b": key "deploy.x\n")");
}

struct BadCase {
  const char* name;
  const char* yaml;
  const char* want;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class DroppedKeysErrorTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(DroppedKeysErrorTest, Fails) {
  const BadCase& c = GetParam();
  auto got = DroppedKeys(c.yaml);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DroppedKeysErrorTest,
    ::testing::Values(
        BadCase{"Syntax", "services:\n  a: [1\n", "read compose document: line 3: end of sequence flow not found"},
        BadCase{"TopLevelSequence", "- a\n- b\n", "read compose document: line 1: the document is not a mapping"},
        BadCase{"TopLevelScalar", "hello\n", "read compose document: line 1: the document is not a mapping"},
        BadCase{"DuplicateKey", "services:\n  a: {}\n  a: {}\n",
                "read compose document: line 3: mapping key \"a\" already defined at line 2"},
        BadCase{"DuplicateDeep", "x:\n  - k: 1\n    k: 2\n",
                "read compose document: line 3: mapping key \"k\" already defined at line 2"},
        BadCase{"NonStringKey", "services:\n  ? [a, b]\n  : 1\n",
                "read compose document: line 2: mapping key is not a string"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DroppedKeysError, AliasBombIsRefused) {
  std::string yaml = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i)
    yaml += fmt::format("a{0}: &a{0} [*a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}]\n", i, i - 1);
  auto got = DroppedKeys(yaml);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("read compose document: "), std::string::npos);
  EXPECT_NE(got.error().message().find("more than 2000000 nodes"), std::string::npos);
}

TEST(DroppedKeysError, SelfReferenceIsRefused) {
  auto got = DroppedKeys("a: &x\n  b: *x\n");
  // yaml-cpp either rejects the alias or builds a cycle; neither may hang or succeed silently
  // with an unbounded walk.
  if (got.ok()) {
    EXPECT_EQ(got->size(), 1u);
  } else {
    EXPECT_EQ(got.error().message().rfind("read compose document: ", 0), 0u);
  }
}

}  // namespace
}  // namespace zv::bundle
