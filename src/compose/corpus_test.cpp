// The fixture corpus: each directory under tests/fixtures/compose/cases holds
// Compose files, an optional case.txt (files, cwd, env, profiles, select,
// drop) and either expected.yaml or expected-error.txt, where $DIR stands for
// the case's directory. Every rendering must load again to the same model.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "compose/compose.h"
#include "tests/support/process.h"

namespace zv::compose {
namespace {
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
  return s;
}

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

struct Case {
  std::vector<std::string> files;
  std::string cwd;
  std::map<std::string, std::string> env{{"HOME", "/home/tester"}};
  std::vector<std::string> profiles;
  std::vector<std::string> select;
  bool drop = false;
};

Case readCase(const fs::path& dir) {
  Case c;
  std::ifstream in(dir / "case.txt");
  for (std::string line; std::getline(in, line);) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    std::string val = line.substr(colon + 1);
    if (!val.empty() && val[0] == ' ') val.erase(0, 1);
    if (key == "files") c.files = words(val);
    else if (key == "cwd") c.cwd = val;
    else if (key == "profiles") c.profiles = words(val);
    else if (key == "select") c.select = words(val);
    else if (key == "drop") c.drop = val == "true";
    else if (key == "env") {
      size_t eq = val.find('=');
      c.env[val.substr(0, eq)] = eq == std::string::npos ? "" : val.substr(eq + 1);
    }
  }
  return c;
}

class Corpus : public testing::TestWithParam<std::string> {};

TEST_P(Corpus, RendersAsExpected) {
  fs::path src = fs::path(ZV_COMPOSE_FIXTURES) / "cases" / GetParam();
  zvtest::TempDir tmp;
  fs::path dir = fs::path(tmp.path()) / GetParam();
  fs::copy(src, dir, fs::copy_options::recursive);
  Case c = readCase(dir);
  // Paths in expectations are relative to the copy.
  for (auto& [k, v] : c.env) v = replaceAll(v, "$DIR", dir.string());

  std::string got;
  Project project;
  auto opts = NewLoadOptions(c.files, OptionSettings{(dir / c.cwd).string(), c.env, c.profiles});
  base::Error err = opts.error();
  if (!err) {
    auto p = Load(base::Context::Background(), *opts);
    err = p.error();
    if (!err) {
      project = *p;
      if (!c.select.empty()) {
        auto s = SelectServices(project, c.select);
        err = s.error();
        if (!err) project = *s;
      }
      if (!err && c.drop) project = DropUnusedResources(project);
      if (!err) {
        auto r = Render(project);
        err = r.error();
        if (!err) got = *r;
      }
    }
  }
  std::string update = getenv("ZV_UPDATE_FIXTURES") ? getenv("ZV_UPDATE_FIXTURES") : "";
  if (err) {
    std::string msg = replaceAll(err.message(), dir.string(), "$DIR");
    if (!update.empty()) {
      std::ofstream(src / "expected-error.txt") << msg << "\n";
    } else {
      ASSERT_TRUE(fs::exists(src / "expected-error.txt")) << "unexpected error: " << msg;
      std::string want = slurp(src / "expected-error.txt");
      while (!want.empty() && want.back() == '\n') want.pop_back();
      EXPECT_EQ(msg, want);
    }
  } else {
    std::string rendered = replaceAll(got, dir.string(), "$DIR");
    if (!update.empty()) {
      std::ofstream(src / "expected.yaml") << rendered;
    } else {
      ASSERT_FALSE(fs::exists(src / "expected-error.txt")) << "expected an error, got:\n" << rendered;
      EXPECT_EQ(rendered, slurp(src / "expected.yaml"));
    }
    // Round trip: the rendering loads to the same model.
    std::ofstream(dir / "rendered.yaml") << got;
    auto again = NewLoadOptions({(dir / "rendered.yaml").string()}, OptionSettings{dir.string(), c.env, {"*"}});
    ASSERT_TRUE(again.ok()) << again.error().message();
    again->workingDir = project.workingDir;
    auto p2 = Load(base::Context::Background(), *again);
    ASSERT_TRUE(p2.ok()) << p2.error().message() << "\n" << got;
    EXPECT_EQ(p2->name, project.name);
    EXPECT_TRUE(p2->services == project.services) << "services differ after a round trip";
    EXPECT_TRUE(p2->networks == project.networks) << "networks differ after a round trip";
    EXPECT_TRUE(p2->volumes == project.volumes) << "volumes differ after a round trip";
    EXPECT_TRUE(p2->configs == project.configs) << "configs differ after a round trip";
    auto r2 = Render(*p2);
    ASSERT_TRUE(r2.ok());
    EXPECT_EQ(*r2, got);
  }
}

std::vector<std::string> caseNames() {
  std::vector<std::string> out;
  fs::path root = fs::path(ZV_COMPOSE_FIXTURES) / "cases";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec))
    if (e.is_directory()) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Corpus, testing::ValuesIn(caseNames()),
                         [](const testing::TestParamInfo<std::string>& i) {
                           std::string n = i.param;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

}  // namespace
}  // namespace zv::compose
