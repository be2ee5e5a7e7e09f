#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "compose/compose.h"
#include "compose/internal.h"
#include "compose/yaml_read.h"

namespace zv::compose {
namespace {
namespace fs = std::filesystem;

class LoaderTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zv-compose-unit-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& name, const std::string& text) {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name) << text;
  }
  base::Result<Project> load(std::vector<std::string> files, std::vector<std::string> profiles = {}) {
    auto o = NewLoadOptions(files, OptionSettings{dir_.string(), env_, profiles});
    if (!o.ok()) return o.error();
    return Load(base::Context::Background(), *o);
  }
  fs::path dir_;
  std::map<std::string, std::string> env_{{"HOME", "/home/tester"}};
};

TEST_F(LoaderTest, ExplicitFilesAreRelativeToTheSearchDirectory) {
  write("sub/app.yaml", "services:\n  a:\n    image: a\n");
  auto o = NewLoadOptions({"sub/app.yaml"}, OptionSettings{dir_.string(), env_, {}});
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o->files[0].path, (dir_ / "sub/app.yaml").string());
  EXPECT_EQ(o->workingDir, (dir_ / "sub").string());
}

TEST_F(LoaderTest, MissingExplicitFileNamesIt) {
  auto p = load({"nothere.yaml"});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "open " + (dir_ / "nothere.yaml").string() + ": No such file or directory");
}

TEST_F(LoaderTest, AFifoInPlaceOfTheFileIsRefusedWithoutBlocking) {
  // No writer ever opens it: a blocking open or read would hang here.
  ASSERT_EQ(::mkfifo((dir_ / "compose.yaml").c_str(), 0600), 0);
  auto p = load({"compose.yaml"});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "read " + (dir_ / "compose.yaml").string() + ": not a regular file");
}

TEST_F(LoaderTest, InvalidProfileNameIsRefused) {
  auto o = NewLoadOptions({}, OptionSettings{dir_.string(), env_, {"-bad"}});
  EXPECT_FALSE(o.ok());
}

TEST_F(LoaderTest, CancelledContextStopsLoading) {
  write("compose.yaml", "services:\n  a:\n    image: a\n");
  auto o = NewLoadOptions({}, OptionSettings{dir_.string(), env_, {}});
  ASSERT_TRUE(o.ok());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(Load(ctx, *o).ok());
}

TEST_F(LoaderTest, ProfilesSplitEnabledAndDisabled) {
  write("compose.yaml",
        "services:\n  db:\n    image: db\n  api:\n    image: api\n    profiles: [web]\n"
        "  tool:\n    image: t\n    profiles: [tools]\n");
  auto none = load({"compose.yaml"});
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_EQ(none->services.size(), 1u);
  EXPECT_EQ(none->disabledServices.size(), 2u);
  auto web = load({"compose.yaml"}, {"web"});
  ASSERT_TRUE(web.ok());
  EXPECT_TRUE(web->services.count("db") && web->services.count("api") && !web->services.count("tool"));
  auto all = load({"compose.yaml"}, {"*"});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->services.size(), 3u);
}

TEST_F(LoaderTest, SelectServicesTakesNoDependenciesAndCanNameDisabledOnes) {
  write("compose.yaml",
        "services:\n  db:\n    image: db\n  api:\n    image: api\n    depends_on: [db]\n"
        "  tool:\n    image: t\n    profiles: [tools]\n");
  auto p = load({"compose.yaml"});
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto s = SelectServices(*p, {"api", "tool"});
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->services.size(), 2u);
  EXPECT_TRUE(s->services.count("api") && s->services.count("tool"));
  EXPECT_TRUE(s->disabledServices.count("db"));
  EXPECT_FALSE(SelectServices(*p, {"ghost"}).ok());
}

TEST_F(LoaderTest, TypedModelCarriesBuildAndReferences) {
  write("compose.yaml",
        "services:\n  app:\n    build:\n      context: ./ctx\n      args: {V: \"1\"}\n      secrets: [s]\n"
        "      additional_contexts:\n        extra: ./x\n    image: app\n    secrets: [s]\n    configs: [c]\n"
        "secrets:\n  s:\n    file: ./s.txt\nconfigs:\n  c:\n    environment: C_VAR\n");
  auto p = load({"compose.yaml"});
  ASSERT_TRUE(p.ok()) << p.error().message();
  const Service& s = p->services.at("app");
  ASSERT_TRUE(s.build);
  EXPECT_EQ(s.build->context, (dir_ / "ctx").string());
  EXPECT_EQ(s.build->dockerfile, "Dockerfile");
  EXPECT_EQ(s.build->args.at("V"), "1");
  EXPECT_EQ(s.build->secrets.at(0).source, "s");
  EXPECT_EQ(s.build->additionalContexts.at("extra"), (dir_ / "x").string());
  EXPECT_EQ(s.secrets.at(0).target, "/run/secrets/s");
  EXPECT_EQ(s.configs.at(0).source, "c");
  EXPECT_EQ(p->secrets.at("s").file, (dir_ / "s.txt").string());
  EXPECT_EQ(p->configs.at("c").environment, "C_VAR");
  EXPECT_EQ(p->workingDir, dir_.string());
}

TEST_F(LoaderTest, IncludeWithProjectDirectoryEnvFileAndLocalOverride) {
  write("compose.yaml",
        "include:\n  - path: lib/inc.yaml\n    project_directory: lib\n    env_file: lib/inc.env\n"
        "services:\n  cache:\n    image: local-cache\n");
  write("lib/inc.yaml", "services:\n  cache:\n    image: ${CACHE_IMAGE}\n    build: ./b\n");
  write("lib/inc.env", "CACHE_IMAGE=redis:7\n");
  auto p = load({"compose.yaml"});
  ASSERT_TRUE(p.ok()) << p.error().message();
  const Service& c = p->services.at("cache");
  EXPECT_EQ(c.image, "local-cache");
  ASSERT_TRUE(c.build);
  EXPECT_EQ(c.build->context, (dir_ / "lib/b").string());
}

TEST(Emit, StringsSurviveARoundTrip) {
  const char* cases[] = {"", "yes", "no", "on", "null", "~", "1", "1.0", "0x10", "1e9", "-", "- a", "a: b", "a #b",
                         "#x", "*x", "&x", "!x", "|x", ">x", "%x", "@x", "`x", "'q'", "\"q\"", "a\nb", "tab\there",
                         " lead", "trail ", "colon:", "[x]", "{x}", "x,y", "---", "...", "<<", "ünï", "\x01"};
  auto file = std::make_shared<const std::string>("t.yaml");
  for (const char* c : cases) {
    Value m = Value::Map();
    m.set("k", Value::String(c));
    m.set(c, Value::String("key"));
    std::string text = Emit(m);
    auto back = ParseDocuments(text, file);
    ASSERT_TRUE(back.ok()) << c << ": " << back.error().message() << "\n" << text;
    const Value& d = (*back)[0];
    ASSERT_NE(d.find("k"), nullptr) << text;
    EXPECT_TRUE(d.find("k")->isString()) << c;
    EXPECT_EQ(d.find("k")->str(), c) << text;
    EXPECT_NE(d.find(c), nullptr) << text;
  }
}

}  // namespace
}  // namespace zv::compose
