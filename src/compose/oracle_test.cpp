// Interpolation and merge semantics checked against Debian's docker-compose
// (version 1, an independent implementation) on fixtures written in the subset
// both accept: image, command, entrypoint, environment, labels and restart of
// every service must agree. Skipped when docker-compose is not installed.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "compose/compose.h"

namespace zv::compose {
namespace {
namespace fs = std::filesystem;

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

// A node as comparable text: scalars as strings, mappings sorted.
std::string canon(const YAML::Node& n) {
  if (!n || n.IsNull()) return "null";
  if (n.IsScalar()) return "'" + n.Scalar() + "'";
  std::string out;
  if (n.IsSequence()) {
    out = "[";
    for (const auto& i : n) out += canon(i) + ",";
    return out + "]";
  }
  std::map<std::string, std::string> m;
  for (auto it = n.begin(); it != n.end(); ++it) {
    YAML::Node k = it->first;
    YAML::Node v = it->second;
    m[k.Scalar()] = canon(v);
  }
  out = "{";
  for (const auto& [k, v] : m) out += k + ":" + v + ",";
  return out + "}";
}

class Oracle : public testing::TestWithParam<std::string> {};

TEST_P(Oracle, AgreesWithDockerCompose) {
  if (std::system("docker-compose version >/dev/null 2>&1") != 0) GTEST_SKIP() << "docker-compose not installed";
  fs::path dir = fs::path(ZV_COMPOSE_FIXTURES) / "oracle" / GetParam();
  std::vector<std::string> files;
  if (std::ifstream in(dir / "files"); in) {
    for (std::string f; std::getline(in, f);)
      if (!f.empty()) files.push_back((dir / f).string());
  } else {
    files.push_back((dir / "compose.yaml").string());
  }
  std::map<std::string, std::string> env{{"HOME", "/home/tester"}, {"PATH", getenv("PATH") ? getenv("PATH") : ""}};
  std::string envArgs;
  if (std::ifstream in(dir / "env"); in)
    for (std::string l; std::getline(in, l);) {
      size_t eq = l.find('=');
      if (eq == std::string::npos) continue;
      env[l.substr(0, eq)] = l.substr(eq + 1);
    }
  for (const auto& [k, v] : env) envArgs += " " + shellQuote(k + "=" + v);
  std::string cmd = "cd " + shellQuote(dir.string()) + " && env -i" + envArgs + " docker-compose";
  for (const auto& f : files) cmd += " -f " + shellQuote(f);
  cmd += " config 2>/dev/null";
  std::string theirs;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) theirs.append(buf, n);
    ASSERT_EQ(pclose(p), 0) << cmd;
  }
  auto opts = NewLoadOptions(files, OptionSettings{dir.string(), env, {}});
  ASSERT_TRUE(opts.ok()) << opts.error().message();
  auto project = Load(base::Context::Background(), *opts);
  ASSERT_TRUE(project.ok()) << project.error().message();
  auto ours = Render(*project);
  ASSERT_TRUE(ours.ok());

  YAML::Node a = YAML::Load(*ours)["services"];
  YAML::Node b = YAML::Load(theirs)["services"];
  ASSERT_EQ(a.size(), b.size()) << *ours << "\n---\n" << theirs;
  for (auto it = b.begin(); it != b.end(); ++it) {
    std::string name = YAML::Node(it->first).Scalar();
    YAML::Node ref = it->second;
    YAML::Node got = a[name];
    ASSERT_TRUE(got) << name;
    for (const char* key : {"image", "command", "entrypoint", "environment", "labels", "restart"})
      EXPECT_EQ(canon(got[key]), canon(ref[key])) << "service " << name << " key " << key;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Oracle, testing::Values("interpolation", "merge", "extends"));

}  // namespace
}  // namespace zv::compose
