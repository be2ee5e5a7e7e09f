#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "compose/compose.h"
#include "compose/internal.h"
#include "compose/yaml_read.h"
#include "tests/support/process.h"

namespace zv::compose {

// For readable failures; found by argument-dependent lookup.
void PrintTo(const UnsetVariable& u, std::ostream* os) { *os << u.name << "@" << u.file << ":" << u.line; }

namespace {
namespace fs = std::filesystem;

class LoaderTest : public testing::Test {
 protected:
  void write(const std::string& name, const std::string& text) { tmp_.write(name, text); }
  base::Result<Project> load(std::vector<std::string> files, std::vector<std::string> profiles = {},
                             const base::Context& ctx = base::Context::Background()) {
    auto o = NewLoadOptions(files, OptionSettings{dir_.string(), env_, profiles});
    if (!o.ok()) return o.error();
    return Load(ctx, *o);
  }
  zvtest::TempDir tmp_;
  fs::path dir_{tmp_.path()};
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
  EXPECT_EQ(p.error().message(), "open " + (dir_ / "nothere.yaml").string() + ": no such file or directory");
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

TEST_F(LoaderTest, AProjectWithoutServicesIsRefused) {
  const char* cases[] = {"",
                         "# nothing but a comment\n",
                         "~\n",
                         "services:\n",
                         "services: {}\n",
                         "---\n---\n",
                         "name: x\nnetworks:\n  n: {}\nvolumes:\n  v: {}\n"};
  for (const char* text : cases) {
    write("compose.yaml", text);
    auto p = load({"compose.yaml"});
    ASSERT_FALSE(p.ok()) << text;
    EXPECT_EQ(p.error().message(), (dir_ / "compose.yaml").string() + ": no services defined") << text;
  }
}

TEST_F(LoaderTest, AProjectWithoutServicesNamesEveryFile) {
  write("a.yaml", "name: x\n");
  write("b.yaml", "# empty\n");
  auto p = load({"a.yaml", "b.yaml"});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(),
            (dir_ / "a.yaml").string() + ", " + (dir_ / "b.yaml").string() + ": no services defined");
}

TEST_F(LoaderTest, ServicesThatProfilesDisableStillCount) {
  write("compose.yaml", "services:\n  tool:\n    image: t\n    profiles: [tools]\n");
  auto p = load({"compose.yaml"});
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_TRUE(p->services.empty());
  EXPECT_EQ(p->disabledServices.size(), 1u);
}

TEST_F(LoaderTest, ServicesFromAnIncludeCount) {
  write("compose.yaml", "include: [lib.yaml]\n");
  write("lib.yaml", "services:\n  a:\n    image: a\n");
  auto p = load({"compose.yaml"});
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_TRUE(p->services.count("a"));
}

TEST_F(LoaderTest, OnlyRegularFilesAreRead) {
  write("compose.yaml", "services:\n  a:\n    image: a\n    env_file: ./a.env\n");
  ASSERT_EQ(::mkfifo((dir_ / "fifo.env").c_str(), 0600), 0);
  fs::create_directories(dir_ / "dir.yaml");
  fs::create_directories(dir_ / "dir.env");
  std::string big = "services:\n  a:\n    image: a\n" + std::string(16 << 20, '#');
  write("big.yaml", big);
  struct Case {
    std::string file;     // the Compose file
    std::string envFile;  // what env_file names, "" for none
    std::string want;
  } cases[] = {
      {"dir.yaml", "", "read " + (dir_ / "dir.yaml").string() + ": is a directory"},
      {"big.yaml", "", "read " + (dir_ / "big.yaml").string() + ": larger than 16777216 bytes"},
      {"env.yaml", "fifo.env",
       (dir_ / "env.yaml").string() + ":4: read " + (dir_ / "fifo.env").string() + ": not a regular file"},
      {"env.yaml", "dir.env",
       (dir_ / "env.yaml").string() + ":4: read " + (dir_ / "dir.env").string() + ": is a directory"},
      {"env.yaml", "none.env",
       (dir_ / "env.yaml").string() + ":4: env file " + (dir_ / "none.env").string() + " not found"},
  };
  for (const auto& c : cases) {
    if (!c.envFile.empty())
      write(c.file, "services:\n  a:\n    image: a\n    env_file: ./" + c.envFile + "\n");
    auto p = load({c.file});
    ASSERT_FALSE(p.ok()) << c.file << " " << c.envFile;
    EXPECT_EQ(p.error().message(), c.want);
  }
}

TEST_F(LoaderTest, AnOptionalEnvFileThatIsMissingIsSkipped) {
  write("compose.yaml",
        "services:\n  a:\n    image: a\n    env_file:\n      - path: ./none.env\n        required: false\n"
        "      - ./a.env\n");
  write("a.env", "A=1\n");
  auto p = load({"compose.yaml"});
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->services.at("a").extra.find("environment")->find("A")->str(), "1");
}

TEST_F(LoaderTest, AnIncludeEnvFileThatIsMissingNamesIt) {
  write("compose.yaml", "include:\n  - path: lib.yaml\n    env_file: none.env\n");
  write("lib.yaml", "services:\n  a:\n    image: a\n");
  auto p = load({"compose.yaml"});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "env file " + (dir_ / "none.env").string() + " not found");
}

// Twenty-five files, each including the next twice: loaded once per distinct
// include entry, this is a few hundred merges; loaded per path it is 2^25.
TEST_F(LoaderTest, IncludeFanOutStaysPolynomial) {
  const int n = 25;
  for (int i = 0; i < n; ++i) {
    std::string text;
    if (i + 1 < n) text += fmt::format("include:\n  - f{0}.yaml\n  - f{0}.yaml\n", i + 1);
    text += fmt::format("services:\n  s{}:\n    image: img{}\n    dns: [10.0.0.1]\n", i, i);
    write(fmt::format("f{}.yaml", i), text);
  }
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  auto p = load({"f0.yaml"}, {}, ctx);
  cancel();
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->services.size(), static_cast<size_t>(n));
  EXPECT_EQ(p->services.at("s24").image, "img24");
}

TEST_F(LoaderTest, IncludingAFileTwiceStillMergesItTwice) {
  write("compose.yaml", "include:\n  - lib.yaml\n  - lib.yaml\nservices:\n  b:\n    image: b\n");
  write("lib.yaml", "x-list: [a]\nservices:\n  a:\n    image: a\n    group_add: [g]\n");
  auto p = load({"compose.yaml"});
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->extensions.find("x-list")->items().size(), 2u);
  EXPECT_EQ(p->services.at("a").extra.find("group_add")->items().size(), 2u);
}

TEST_F(LoaderTest, IncludeFanOutThatDoublesListsIsBounded) {
  const int n = 22;
  for (int i = 0; i < n; ++i) {
    std::string text;
    if (i + 1 < n) text += fmt::format("include:\n  - f{0}.yaml\n  - f{0}.yaml\n", i + 1);
    text += fmt::format("x-list: [{}]\nservices:\n  s{}:\n    image: img\n", i, i);
    write(fmt::format("f{}.yaml", i), text);
  }
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  auto p = load({"f0.yaml"}, {}, ctx);
  cancel();
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().message().find("expands to more than 250000 nodes"), std::string::npos)
      << p.error().message();
}

TEST_F(LoaderTest, AnIncludeCycleIsStillFoundWhenAnEntryRepeats) {
  write("compose.yaml", "include:\n  - a.yaml\n  - a.yaml\nservices:\n  s:\n    image: s\n");
  write("a.yaml", "include:\n  - b.yaml\n");
  write("b.yaml", "include:\n  - a.yaml\n");
  auto p = load({"compose.yaml"});
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().message().find("include cycle detected: "), std::string::npos) << p.error().message();
}

TEST_F(LoaderTest, InvalidUTF8IsRefused) {
  env_["BAD"] = "red\xffis";
  env_["GOOD"] = "r\xc3\xa9";
  struct Case {
    std::string text;
    std::string envFile;  // a.env's content
    std::string want;     // "" when the load succeeds
  } cases[] = {
      {"services:\n  a:\n    image: \"red\xffis\"\n", "", "compose.yaml:3: invalid UTF-8"},
      {"services:\n  a:\n    image: red\xc3\n", "", "compose.yaml:3: invalid UTF-8"},
      {"# caf\xe9\nservices:\n  a:\n    image: a\n", "", "compose.yaml:1: invalid UTF-8"},
      {"services:\n  a:\n    image: ${BAD}\n", "",
       "compose.yaml:3: error while interpolating services.a.image: the value of variable BAD is not valid "
       "UTF-8"},
      {"services:\n  a:\n    image: a\n    command: [\"x${GOOD}\", \"${BAD:-d}\"]\n", "",
       "compose.yaml:4: error while interpolating services.a.command[1]: the value of variable BAD is not "
       "valid "
       "UTF-8"},
      {"services:\n  a:\n    image: a\n    environment: [BAD]\n", "",
       "compose.yaml:4: services.a.environment: the value of variable BAD is not valid UTF-8"},
      {"services:\n  a:\n    image: a\n    env_file: a.env\n", "A=1\nB=\xfe\n",
       "compose.yaml:4: " + (dir_ / "a.env").string() + ":2: invalid UTF-8"},
      {"services:\n  a:\n    image: \"${GOOD}-\xc3\xbcn\xc3\xaf\"\n    environment: [GOOD]\n", "", ""},
      {"services:\n  a:\n    image: ${BAD:+set}\n", "", ""},
  };
  for (const auto& c : cases) {
    write("compose.yaml", c.text);
    write("a.env", c.envFile);
    auto p = load({"compose.yaml"});
    if (c.want.empty()) {
      EXPECT_TRUE(p.ok()) << c.text << ": " << p.error().message();
      continue;
    }
    ASSERT_FALSE(p.ok()) << c.text;
    EXPECT_EQ(p.error().message(), (dir_ / c.want).string()) << c.text;
  }
}

TEST_F(LoaderTest, InvalidUTF8FromOutsideTheFilesIsRefused) {
  env_["HOME"] = "/home/t\xffr";
  write("compose.yaml", "services:\n  a:\n    image: a\n    volumes:\n      - ~/data:/data\n");
  auto home = load({"compose.yaml"});
  ASSERT_FALSE(home.ok());
  EXPECT_EQ(home.error().message(),
            (dir_ / "compose.yaml").string() + ":5: services.a.volumes[0].source: invalid UTF-8");

  write("proj\xfe/compose.yaml", "services:\n  a:\n    build: .\n");
  auto dir = load({"proj\xfe/compose.yaml"});
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(),
            (dir_ / "proj\xfe/compose.yaml").string() + ":3: services.a.build.context: invalid UTF-8");
}

TEST_F(LoaderTest, MessagesSayWhatWentWrong) {
  std::string deepVar;
  for (int i = 0; i < 40; ++i) deepVar += "${U:-";
  deepVar += "x";
  for (int i = 0; i < 40; ++i) deepVar += "}";
  std::string hugeInvalid = "${foo!}" + std::string(600 << 10, 'v');
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"services:\n  a:\n    image: \"" + deepVar + "\"\n",
       "compose.yaml:3: error while interpolating services.a.image: substitutions nested more than 32 levels "
       "deep"},
      {"services:\n  a:\n    image: \"" + hugeInvalid + "\"\n",
       "compose.yaml:3: invalid interpolation format for services.a.image: \"${foo!}" + std::string(57, 'v') +
           "\"...; you may need to escape any $ with another $"},
      {"services:\n  a:\n    image: \"${foo!}" + std::string(56, 'v') + "\u00e9" + std::string(100, 'v') + "\"\n",
       "compose.yaml:3: invalid interpolation format for services.a.image: \"${foo!}" + std::string(56, 'v') +
           "\"...; you may need to escape any $ with another $"},
      {"services:\n  a:\n    x-deep: " + std::string(300, '[') + std::string(300, ']') + "\n",
       "compose.yaml:3: document nested deeper than 200 levels"},
      {"services:\n  a:\n    x-deep: " + std::string(5000, '[') + std::string(5000, ']') + "\n",
       "compose.yaml:3: document nested deeper than 200 levels"},
      {"services:\n  a:\n    image: ${IMAGE}\n",
       "compose.yaml:3: service \"a\" has neither an image nor a build context specified (image is empty: "
       "variable "
       "IMAGE is not set)"},
      {"services:\n  a:\n    image: ${EMPTY}\n",
       "compose.yaml:3: service \"a\" has neither an image nor a build context specified (image is empty: "
       "variable "
       "EMPTY is empty)"},
      {"services:\n  a:\n    image: \"${REGISTRY}${NAME:-${EMPTY}}\"\n",
       "compose.yaml:3: service \"a\" has neither an image nor a build context specified (image is empty: "
       "variables "
       "REGISTRY, NAME, EMPTY are not set or empty)"},
      {"services:\n  a:\n    image: \"\"\n",
       "compose.yaml:3: service \"a\" has neither an image nor a build context specified"},
  };
  env_["EMPTY"] = "";
  for (const auto& c : cases) {
    write("compose.yaml", c.text);
    auto p = load({"compose.yaml"});
    ASSERT_FALSE(p.ok()) << c.text.substr(0, 200);
    EXPECT_EQ(p.error().message(), (dir_ / c.want).string()) << c.text.substr(0, 200);
  }
}

TEST_F(LoaderTest, BuildArgsWithoutAValueComeFromTheEnvironment) {
  write("compose.yaml",
        "services:\n"
        "  list:\n    build:\n      context: .\n      args: [BASE, UNSET_ARG, FIXED=1]\n"
        "    environment: [BASE]\n"
        "  map:\n    build:\n      context: .\n      args:\n        BASE:\n        UNSET_ARG:\n");
  env_["BASE"] = "alpine:3.20";
  auto p = load({"compose.yaml"});
  ASSERT_TRUE(p.ok()) << p.error().message();
  using Args = std::map<std::string, std::optional<std::string>>;
  EXPECT_EQ(p->services.at("list").build->args,
            (Args{{"BASE", "alpine:3.20"}, {"FIXED", "1"}, {"UNSET_ARG", std::nullopt}}));
  EXPECT_EQ(p->services.at("map").build->args, (Args{{"BASE", "alpine:3.20"}, {"UNSET_ARG", std::nullopt}}));
  EXPECT_EQ(p->services.at("list").extra.find("environment")->find("BASE")->str(), "alpine:3.20");
}

TEST_F(LoaderTest, UnsetVariablesAreKeptWithTheirFirstUse) {
  write("compose.yaml",
        "include: [lib.yaml]\n"
        "services:\n"
        "  web:\n"
        "    image: \"nginx:${TAG:-1}\"\n"
        "    command: [\"${FIRST}\", \"$SECOND\", \"${EMPTY}\", \"${SET}\"]\n"
        "    environment:\n"
        "      A: ${FIRST}\n"
        "      B: ${SECOND}\n");
  write("lib.yaml", "services:\n  lib:\n    image: busybox\n    command: echo $LIBVAR $FIRST\n");
  env_["EMPTY"] = "";
  env_["SET"] = "x";
  auto p = load({"compose.yaml"});
  ASSERT_TRUE(p.ok()) << p.error().message();
  const std::string main = (dir_ / "compose.yaml").string();
  // A file is interpolated whole before the files it includes are loaded.
  EXPECT_EQ(p->unsetVariables,
            (std::vector<UnsetVariable>{
                {"FIRST", main, 5}, {"SECOND", main, 5}, {"LIBVAR", (dir_ / "lib.yaml").string(), 4}}));
}

TEST_F(LoaderTest, ABlankLeftByAVariableIsNamed) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"services:\n  a:\n    image: \"docker.n8n.io/n8nio/n8n:${N8N_VERSION}\"\n",
       "compose.yaml:3: service \"a\": image \"docker.n8n.io/n8nio/n8n:\" has an empty tag (variable "
       "N8N_VERSION is "
       "not set)"},
      {"services:\n  a:\n    image: \"app@${DIGEST}\"\n",
       "compose.yaml:3: service \"a\": image \"app@\" has an empty digest (variable DIGEST is not set)"},
      {"services:\n  a:\n    image: \"app:${EMPTY}\"\n",
       "compose.yaml:3: service \"a\": image \"app:\" has an empty tag (variable EMPTY is empty)"},
      {"services:\n  a:\n    image: \"app:\"\n",
       "compose.yaml:3: service \"a\": image \"app:\" has an empty tag"},
      {"services:\n  a:\n    image: a\n    ports: [\"${PORT}\"]\n",
       "compose.yaml:4: invalid port \"\" (variable PORT is not set)"},
      {"services:\n  a:\n    image: a\n    ports: [\"${HOST_PORT}:${PORT}\"]\n",
       "compose.yaml:4: invalid port \":\" (variables HOST_PORT, PORT are not set or empty)"},
      {"services:\n  a:\n    image: a\n    ports: [\"${PORT:-}\"]\n", "compose.yaml:4: invalid port \"\""},
  };
  env_["EMPTY"] = "";
  for (const auto& c : cases) {
    write("compose.yaml", c.text);
    auto p = load({"compose.yaml"});
    ASSERT_FALSE(p.ok()) << c.text;
    EXPECT_EQ(p.error().message(), (dir_ / c.want).string()) << c.text;
  }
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
