#include "bundle/bundle.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/gunzip.h"
#include "tests/support/process.h"

#include "base/text.h"
#include "bundle/dropped.h"

namespace zv::bundle {

// For readable failures; found by argument-dependent lookup.
void PrintTo(const UnsetVariable& u, std::ostream* os) {
  *os << u.Name << "@" << u.File << ":" << u.Line << (u.InDotEnv ? " (.env)" : "");
}

namespace {

namespace fs = std::filesystem;
const base::Context kBackground = base::Context::Background();
using EnvVar = zvtest::ScopedEnv;
using zvtest::TempDir;

// Fixture projects sit beside the packing fixtures.
const fs::path kFixtures = fs::path(ZV_PACK_FIXTURES).parent_path() / "bundle";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  if (from.empty()) return s;
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

// Copies a fixture with fixed permission bits, so that digests do not depend on the
// checkout's umask.
void copyFixture(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
    fs::path rel = fs::relative(it->path(), from);
    if (rel.begin()->string() == "case.txt" || rel.string().rfind("expected", 0) == 0) continue;
    fs::path dst = to / rel;
    if (it->is_directory()) {
      fs::create_directories(dst);
      fs::permissions(dst, fs::perms(0755));
    } else {
      fs::copy_file(it->path(), dst);
      bool exec = (fs::status(it->path()).permissions() & fs::perms::owner_exec) != fs::perms::none;
      fs::permissions(dst, fs::perms(exec ? 0755 : 0644));
    }
  }
}

archive::ByteBuffer bytes(std::string_view s) {
  archive::ByteBuffer b;
  b.append(s);
  return b;
}

struct CaseSpec {
  Selection selection;
  std::vector<std::string> files;                                       // relative to the copy
  std::string cwd;                                                      // relative; "" = none
  std::vector<std::pair<std::string, std::optional<std::string>>> env;  // nullopt = unset
};

// case.txt: one "key: value" per line (profile, service, file, cwd, env NAME=VALUE, unset NAME).
CaseSpec readCase(const fs::path& dir) {
  CaseSpec c;
  std::ifstream in(dir / "case.txt");
  std::string line;
  bool anyFile = false;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t colon = line.find(": ");
    std::string key = line.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 2);
    if (key == "profile")
      c.selection.Profile = value;
    else if (key == "service")
      c.selection.OnlyServices.push_back(value);
    else if (key == "file")
      c.files.push_back(value), anyFile = true;
    else if (key == "discover")
      anyFile = true;
    else if (key == "cwd")
      c.cwd = value;
    else if (key == "env") {
      size_t eq = value.find('=');
      c.env.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else if (key == "unset")
      c.env.emplace_back(value, std::nullopt);
    else
      ADD_FAILURE() << "unknown key in case.txt: " << key;
  }
  if (!anyFile) c.files.push_back("compose.yaml");
  return c;
}

// A stable text form of everything in a bundle but the archives' gzip bytes.
std::string dump(const Bundle& b, const std::vector<std::string>& progress) {
  std::string out;
  auto line = [&](const std::string& s) { out += s + "\n"; };
  line("project: " + b.ProjectName);
  line("dir: " + b.ProjectDir);
  line(std::string("partial: ") + (b.Partial ? "true" : "false"));
  line("services: " + base::listText(b.ServiceNames));
  for (const auto& p : progress) line("progress: " + p);
  for (size_t i = 0; i < b.Contexts.size(); ++i) {
    const Context& c = b.Contexts[i];
    line("context " + c.Service);
    line("  dir: " + c.ContextDir);
    line("  rel: " + c.RelContext);
    line("  dockerfile: " + c.Dockerfile);
    line("  sha256: " + c.SHA256);
    for (size_t j = 0; j < i; ++j)
      if (c.TarGz.sharesWith(b.Contexts[j].TarGz)) {
        line("  archive: shared with " + b.Contexts[j].Service);
        break;
      }
    for (const auto& [k, v] : c.Args) line("  arg " + k + ": " + (v ? base::quote(*v) : "no value"));
    for (const auto& a : c.AdditionalContexts) {
      if (a.Local)
        line("  additional " + a.Name + ": local " + a.Dir + " " + a.SHA256);
      else
        line("  additional " + a.Name + ": reference " + base::quote(a.Reference));
    }
    for (const auto& s : c.Secrets) line("  secret " + base::quote(s.ID) + ": " + base::quote(s.Value));
    auto bases = c.BaseImages();
    if (!bases.ok())
      line("  base images: error: " + bases.error().message());
    else
      for (const auto& i : bases.value()) line("  base " + i.Name + ": " + i.Image);
  }
  for (const auto& i : b.PullImages) line("image " + i.Service + ": " + i.Image);
  for (const auto& m : b.MountSecrets)
    line("mount " + m.Service + " " + base::quote(m.ID) + ": " + base::quote(m.Value));
  auto dropped = DroppedKeys(b.ComposeYAML);
  if (!dropped.ok())
    line("dropped: error: " + dropped.error().message());
  else
    for (const auto& d : *dropped) line("dropped: " + d.String());
  for (const auto& n : b.InterpolationNotes()) line(n);
  line("compose.yaml:");
  out += b.ComposeYAML;
  return out;
}

class Fixture : public ::testing::TestWithParam<std::string> {};

TEST_P(Fixture, MatchesExpected) {
  const fs::path src = kFixtures / GetParam();
  CaseSpec spec = readCase(src);
  TempDir tmp;
  const fs::path dir = fs::path(tmp.path()) / GetParam();
  copyFixture(src, dir);

  EnvVar projectName("COMPOSE_PROJECT_NAME", std::nullopt);
  std::vector<std::unique_ptr<EnvVar>> env;
  for (const auto& [k, v] : spec.env) env.push_back(std::make_unique<EnvVar>(k, v));
  std::optional<zvtest::ScopedCwd> cwd;
  if (!spec.cwd.empty()) cwd.emplace((dir / spec.cwd).string());
  std::vector<std::string> files;
  for (const auto& f : spec.files) files.push_back((dir / f).string());

  std::vector<std::string> progress;
  auto record = [&](const std::string& service, int index, int count) {
    progress.push_back(fmt::format("{} {}/{}", service, index, count));
  };
  auto got = LoadSelected(base::Context::Background(), files, record, spec.selection);

  std::string text;
  if (got.ok()) {
    text = replaceAll(dump(*got, progress), dir.string(), "$DIR");
    // Secret values travel only as upload parts.
    for (const auto& c : got->Contexts)
      for (const auto& s : c.Secrets)
        if (!s.Value.empty()) {
          EXPECT_EQ(got->ComposeYAML.find(s.Value), std::string::npos) << s.ID;
        }
    for (const auto& m : got->MountSecrets)
      if (!m.Value.empty()) {
        EXPECT_EQ(got->ComposeYAML.find(m.Value), std::string::npos) << m.ID;
      }
  } else {
    text = replaceAll(got.error().message(), dir.string(), "$DIR") + "\n";
  }
  const fs::path want = src / (got.ok() ? "expected.txt" : "expected-error.txt");
  if (getenv("ZV_UPDATE_FIXTURES")) {
    std::ofstream(want, std::ios::binary) << text;
    return;
  }
  ASSERT_TRUE(fs::exists(want)) << (got.ok() ? "unexpected success:\n" : "unexpected error: ") << text;
  EXPECT_EQ(text, slurp(want));
}

std::vector<std::string> fixtureNames() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(kFixtures))
    if (e.is_directory()) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

INSTANTIATE_TEST_SUITE_P(Projects, Fixture, ::testing::ValuesIn(fixtureNames()), [](const auto& info) {
  std::string n = info.param;
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

// Selection

TEST(Selection, ValidateAndPartial) {
  Selection none;
  EXPECT_TRUE(none.Validate().ok());
  EXPECT_FALSE(none.Partial());
  Selection profile{"web", {}};
  EXPECT_TRUE(profile.Validate().ok());
  EXPECT_TRUE(profile.Partial());
  Selection services{"", {"api"}};
  EXPECT_TRUE(services.Validate().ok());
  EXPECT_TRUE(services.Partial());
  Selection both{"web", {"api"}};
  auto st = both.Validate();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "--profile and --service cannot be used together: use --profile to pick a group the "
            "compose file defines, or --service to name services one by one");
}

TEST(BundleSize, CountsYamlArchivesAndSecretsOnly) {
  Bundle b;
  b.ComposeYAML = std::string(50, 'y');
  Context c;
  c.TarGz = bytes(std::string(100, 't'));
  c.Secrets.push_back({"s", "12345"});
  AdditionalContext extra;
  extra.Local = true;
  extra.TarGz = bytes(std::string(1000, 'x'));
  c.AdditionalContexts.push_back(extra);
  b.Contexts.push_back(c);
  b.MountSecrets.push_back({"web", "m", "1234567"});
  EXPECT_EQ(b.Size(), 162);
}

TEST(ListOf, SortedByBytesOrNone) {
  EXPECT_EQ(listOf({}), "none");
  EXPECT_EQ(listOf({"b", "a", "B", "a-b"}), "B, a, a-b, b");
}

// The loader settles the Dockerfile's name: "Dockerfile" when the build names
// none, the value as written otherwise; an inline Dockerfile keeps the default
// name for the manifest and carries its text.
TEST(LoadSelected, DockerfileAsWrittenOrDefault) {
  TempDir tmp;
  tmp.write("compose.yaml",
            "services:\n  a:\n    build: ./a\n  b:\n    build:\n      context: ./b\n"
            "      dockerfile: docker/Dockerfile.prod\n  c:\n    build:\n      context: ./c\n"
            "      dockerfile_inline: FROM alpine\n  d:\n    image: nginx\n");
  tmp.write("a/Dockerfile", "FROM alpine\n");
  tmp.write("b/docker/Dockerfile.prod", "FROM alpine\n");
  tmp.mkdir("c");
  auto got = LoadSelected(kBackground, {tmp.join("compose.yaml")}, nullptr, Selection{});
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->Contexts.size(), 3u);
  EXPECT_EQ(got->Contexts[0].Dockerfile, "Dockerfile");
  EXPECT_EQ(got->Contexts[1].Dockerfile, "docker/Dockerfile.prod");
  EXPECT_EQ(got->Contexts[2].Dockerfile, "Dockerfile");
  EXPECT_EQ(got->Contexts[2].DockerfileInline, "FROM alpine");
}

// What the platform cannot build from the packed context fails the plan, naming
// the service and the Dockerfile, before anything of that service is packed.
struct BuildCase {
  const char* name;
  std::string compose;
  std::vector<std::pair<std::string, std::string>> files;  // relative path, content
  std::vector<std::pair<std::string, std::string>> links;  // relative path, target
  std::string want;  // error with $DIR for the directory; "" for success
  std::vector<std::string> bases;  // base images on success
};

class BuildChecks : public ::testing::TestWithParam<BuildCase> {};

TEST_P(BuildChecks, Plan) {
  const BuildCase& c = GetParam();
  TempDir tmp;
  tmp.write("compose.yaml", replaceAll(c.compose, "$DIR", tmp.path()));
  for (const auto& [rel, content] : c.files) {
    if (rel.back() == '/')
      tmp.mkdir(rel);
    else
      tmp.write(rel, content);
  }
  for (const auto& [rel, target] : c.links) ASSERT_EQ(::symlink(target.c_str(), tmp.join(rel).c_str()), 0) << rel;
  std::vector<std::string> packed;
  auto got = LoadSelected(kBackground, {tmp.join("compose.yaml")},
                          [&](const std::string& s, int, int) { packed.push_back(s); }, Selection{});
  if (!c.want.empty()) {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(replaceAll(got.error().message(), tmp.path(), "$DIR"), c.want);
    return;
  }
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->Contexts.size(), 1u);
  auto bases = got->Contexts[0].BaseImages();
  ASSERT_TRUE(bases.ok()) << bases.error().message();
  std::vector<std::string> images;
  for (const auto& b : *bases) images.push_back(b.Image);
  EXPECT_EQ(images, c.bases);
}

const char kWeb[] = "services:\n  web:\n    build:\n      context: ./ctx\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, BuildChecks,
    ::testing::Values(
        BuildCase{"RemoteContext",
                  "services:\n  db:\n    build: ./db\n  web:\n    build: "
                  "https://github.com/example/repo.git#main\n",
                  {{"db/Dockerfile", "FROM a\n"}},
                  {},
                  "service \"web\": build context \"https://github.com/example/repo.git#main\" is a remote "
                  "reference \u2014 zv uploads local build contexts only",
                  {}},
        BuildCase{"GitRemoteContext",
                  "services:\n  web:\n    build:\n      context: git@github.com:example/repo.git\n",
                  {},
                  {},
                  "service \"web\": build context \"git@github.com:example/repo.git\" is a remote reference "
                  "\u2014 zv uploads local build contexts only",
                  {}},
        BuildCase{
            "MissingDockerfile",
            kWeb,
            {{"ctx/app.py", "x"}},
            {},
            "service \"web\": Dockerfile \"Dockerfile\" does not exist in the build context \"$DIR/ctx\"",
            {}},
        BuildCase{
            "MissingNamedDockerfile",
            std::string(kWeb) + "      dockerfile: docker/Dockerfile.prod\n",
            {{"ctx/Dockerfile", "FROM a\n"}},
            {},
            "service \"web\": Dockerfile \"docker/Dockerfile.prod\" does not exist in the build context "
            "\"$DIR/ctx\"",
            {}},
        BuildCase{"RelativeOutside",
                  std::string(kWeb) + "      dockerfile: ../Dockerfile.outside\n",
                  {{"ctx/Dockerfile", "FROM a\n"}, {"Dockerfile.outside", "FROM b\n"}},
                  {},
                  "service \"web\": Dockerfile \"../Dockerfile.outside\" lies outside the build context "
                  "\"$DIR/ctx\"; zv uploads only the build context",
                  {}},
        BuildCase{"RelativeOutsideMissing",
                  std::string(kWeb) + "      dockerfile: ../nope/Dockerfile\n",
                  {{"ctx/Dockerfile", "FROM a\n"}},
                  {},
                  "service \"web\": Dockerfile \"../nope/Dockerfile\" lies outside the build context "
                  "\"$DIR/ctx\"; zv uploads only the build context",
                  {}},
        BuildCase{
            "AbsoluteOutside",
            std::string(kWeb) + "      dockerfile: /etc/passwd\n",
            {{"ctx/Dockerfile", "FROM a\n"}},
            {},
            "service \"web\": Dockerfile \"/etc/passwd\" lies outside the build context \"$DIR/ctx\"; zv "
            "uploads only the build context",
            {}},
        BuildCase{
            "LinkLeadingOutside",
            std::string(kWeb) + "      dockerfile: Dockerfile.link\n",
            {{"ctx/Dockerfile", "FROM a\n"}, {"Dockerfile.real", "FROM b\n"}},
            {{"ctx/Dockerfile.link", "../Dockerfile.real"}},
            "service \"web\": Dockerfile \"Dockerfile.link\" lies outside the build context \"$DIR/ctx\"; "
            "zv uploads only the build context",
            {}},
        BuildCase{"DockerfileIsADirectory",
                  kWeb,
                  {{"ctx/Dockerfile/", ""}},
                  {},
                  "service \"web\": Dockerfile \"Dockerfile\" is not a regular file",
                  {}},
        // Packed whatever .dockerignore says (see LoadSelected.ContextCarriesItsDockerfileAndDockerignore).
        BuildCase{"LeftOutByDockerignore",
                  std::string(kWeb) + "      dockerfile: docker/Dockerfile.prod\n",
                  {{"ctx/docker/Dockerfile.prod", "FROM a\n"}, {"ctx/.dockerignore", "docker\n"}},
                  {},
                  "",
                  {"a"}},
        BuildCase{"TopLevelDockerfileKeptDespiteDockerignore",
                  kWeb,
                  {{"ctx/Dockerfile", "FROM kept:1\n"}, {"ctx/.dockerignore", "Dockerfile\n*\n"}},
                  {},
                  "",
                  {"kept:1"}},
        BuildCase{"AbsoluteInside",
                  std::string(kWeb) + "      dockerfile: $DIR/ctx/build/Dockerfile.abs\n",
                  {{"ctx/Dockerfile", "FROM wrong:1\n"}, {"ctx/build/Dockerfile.abs", "FROM right:1\n"}},
                  {},
                  "",
                  {"right:1"}},
        BuildCase{"InlineWithStrayDockerfile",
                  std::string(kWeb) + "      dockerfile_inline: |\n        FROM inline:1\n",
                  {{"ctx/Dockerfile", "FROM stray:1\n"}},
                  {},
                  "",
                  {"inline:1"}},
        BuildCase{"InlineWithoutAnyFile",
                  std::string(kWeb) + "      dockerfile_inline: |\n        FROM inline:2\n",
                  {{"ctx/app.py", "x"}},
                  {},
                  "",
                  {"inline:2"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Names of the entries of a packed context (short USTAR names only).
std::vector<std::string> tarNames(std::string_view gz) {
  const std::string tar = zvtest::GunzipOneMember(gz).value_or("");
  std::vector<std::string> names;
  for (size_t pos = 0; pos + 512 <= tar.size();) {
    const char* h = tar.data() + pos;
    if (h[0] == '\0') break;
    names.emplace_back(h, strnlen(h, 100));
    const uint64_t size = std::stoull(std::string(h + 124, 12), nullptr, 8);
    pos += 512 + (size + 511) / 512 * 512;
  }
  return names;
}

// Docker sends the Dockerfile a build names and .dockerignore whatever the patterns
// say; nothing else that they leave out comes along.
TEST(LoadSelected, ContextCarriesItsDockerfileAndDockerignore) {
  TempDir tmp;
  tmp.write("compose.yaml",
            "services:\n  web:\n    build:\n      context: .\n      dockerfile: src/web/Dockerfile\n");
  tmp.write(".dockerignore", "src/*/Dockerfile\n.dockerignore\ndocker\n");
  tmp.write("src/web/Dockerfile", "FROM nginx\n");
  tmp.write("src/web/index.html", "hi");
  tmp.write("src/api/Dockerfile", "FROM node\n");
  tmp.write("docker/Dockerfile.dev", "FROM x\n");
  auto got = LoadSelected(kBackground, {tmp.join("compose.yaml")}, nullptr, Selection{});
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->Contexts.size(), 1u);
  EXPECT_EQ(tarNames(got->Contexts[0].TarGz.view()),
            (std::vector<std::string>{"./", ".dockerignore", "compose.yaml", "src/", "src/api/", "src/web/",
                                      "src/web/Dockerfile", "src/web/index.html"}));
}

// Every service whose Dockerfile cannot be used is named in one error, before
// anything is packed; services with the same problem share a line.
TEST(LoadSelected, DockerfileRefusalsNameEveryService) {
  TempDir tmp;
  const std::string one =
      "services:\n  a:\n    build: ./ctx\n  b:\n    build: ./ctx\n  ok:\n    build: ./good\n";
  tmp.write("compose.yaml", one);
  tmp.write("ctx/app.py", "x");
  tmp.write("good/Dockerfile", "FROM a\n");
  std::vector<std::string> packed;
  auto record = [&](const std::string& s, int, int) { packed.push_back(s); };
  auto got = LoadSelected(kBackground, {tmp.join("compose.yaml")}, record, Selection{});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(
      replaceAll(got.error().message(), tmp.path(), "$DIR"),
      "services \"a\", \"b\": Dockerfile \"Dockerfile\" does not exist in the build context \"$DIR/ctx\"");
  EXPECT_TRUE(packed.empty());

  tmp.write("compose.yaml",
            one +
                "  out:\n    build:\n      context: ./good\n      dockerfile: ../Dockerfile.x\n"
                "  dir:\n    build:\n      context: ./good\n      dockerfile: sub\n");
  tmp.mkdir("good/sub");
  got = LoadSelected(kBackground, {tmp.join("compose.yaml")}, record, Selection{});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(
      replaceAll(got.error().message(), tmp.path(), "$DIR"),
      "the Dockerfiles of 4 services cannot be used:\n"
      "  services \"a\", \"b\": Dockerfile \"Dockerfile\" does not exist in the build context \"$DIR/ctx\"\n"
      "  service \"dir\": Dockerfile \"sub\" is not a regular file\n"
      "  service \"out\": Dockerfile \"../Dockerfile.x\" lies outside the build context \"$DIR/good\"; zv "
      "uploads only the build context");
  EXPECT_TRUE(packed.empty());
}

// One directory with the same kept paths is packed once and its bytes are shared;
// a Dockerfile that .dockerignore leaves out makes a context of its own.
TEST(LoadSelected, ServicesOnOneContextShareOneArchive) {
  TempDir tmp;
  tmp.write("compose.yaml",
            "services:\n"
            "  a:\n    build: .\n"
            "  b:\n    build:\n      context: .\n      dockerfile: b/Dockerfile\n"
            "  c:\n    build:\n      context: ./\n"
            "  d:\n    build:\n      context: .\n      dockerfile: ignored/Dockerfile\n"
            "  e:\n    build:\n      context: ./lib\n      additional_contexts:\n        root: .\n");
  tmp.write(".dockerignore", "ignored/Dockerfile\n");
  tmp.write("Dockerfile", "FROM a\n");
  tmp.write("b/Dockerfile", "FROM b\n");
  tmp.write("ignored/Dockerfile", "FROM d\n");
  tmp.write("lib/Dockerfile", "FROM e\n");
  std::vector<std::string> progress;
  auto got = LoadSelected(
      kBackground, {tmp.join("compose.yaml")},
      [&](const std::string& s, int i, int n) { progress.push_back(fmt::format("{} {}/{}", s, i, n)); },
      Selection{});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(progress, (std::vector<std::string>{"a 0/5", "b 1/5", "c 2/5", "d 3/5", "e 4/5"}));
  const auto& c = got->Contexts;
  ASSERT_EQ(c.size(), 5u);
  EXPECT_TRUE(c[0].TarGz.sharesWith(c[1].TarGz));
  EXPECT_TRUE(c[0].TarGz.sharesWith(c[2].TarGz));
  EXPECT_EQ(c[0].SHA256, c[1].SHA256);
  EXPECT_FALSE(c[0].TarGz.sharesWith(c[3].TarGz));
  EXPECT_NE(c[0].SHA256, c[3].SHA256);
  ASSERT_EQ(c[4].AdditionalContexts.size(), 1u);
  EXPECT_TRUE(c[4].AdditionalContexts[0].TarGz.sharesWith(c[0].TarGz));
  EXPECT_EQ(c[4].AdditionalContexts[0].SHA256, c[0].SHA256);
  // Each service still counts, as each still travels in its own part.
  EXPECT_EQ(got->Size(), static_cast<int64_t>(got->ComposeYAML.size() + 3 * c[0].TarGz.size() +
                                              c[3].TarGz.size() + c[4].TarGz.size()));
}

// Unset variables used without a default: one warning each with the first use,
// and the .env note only for those the .env beside the first file defines.
TEST(LoadSelected, UnsetVariablesAndTheDotEnvNote) {
  TempDir tmp;
  EnvVar unsetTag("ZV_TEST_TAG", std::nullopt);
  EnvVar unsetKey("ZV_TEST_KEY", std::nullopt);
  EnvVar setPort("ZV_TEST_PORT", "8080");
  EnvVar unsetOther("ZV_TEST_OTHER", std::nullopt);
  tmp.write("deploy/compose.yaml",
            "include: [lib/more.yaml]\n"
            "services:\n  web:\n    image: \"nginx${ZV_TEST_TAG}\"\n"
            "    environment:\n      KEY: $ZV_TEST_KEY\n      PORT: ${ZV_TEST_PORT}\n      X: "
            "${ZV_TEST_OTHER:-x}\n");
  tmp.write("deploy/lib/more.yaml",
            "services:\n  job:\n    image: busybox\n    command: echo ${ZV_TEST_OTHER}\n");
  auto got = LoadSelected(kBackground, {tmp.join("deploy/compose.yaml")}, nullptr, Selection{});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->UnsetVariables, (std::vector<UnsetVariable>{{"ZV_TEST_TAG", "compose.yaml", 4, false},
                                                             {"ZV_TEST_KEY", "compose.yaml", 6, false},
                                                             {"ZV_TEST_OTHER", "lib/more.yaml", 4, false}}));
  const std::vector<std::string> warnings = {
      "warning: variable ZV_TEST_TAG is not set and is interpolated as an empty string (first use: "
      "compose.yaml:4)",
      "warning: variable ZV_TEST_KEY is not set and is interpolated as an empty string (first use: "
      "compose.yaml:6)",
      "warning: variable ZV_TEST_OTHER is not set and is interpolated as an empty string (first use: "
      "lib/more.yaml:4)"};
  EXPECT_EQ(got->InterpolationNotes(), warnings);

  tmp.write("deploy/.env", "# values\nZV_TEST_KEY=k\nZV_TEST_PORT=1\nZV_TEST_OTHER=o\nUNUSED=u\n");
  tmp.write(".env", "ZV_TEST_TAG=:1\n");  // not beside the first file
  got = LoadSelected(kBackground, {tmp.join("deploy/compose.yaml")}, nullptr, Selection{});
  ASSERT_TRUE(got.ok()) << got.error().message();
  std::vector<std::string> want = warnings;
  want.push_back(
      "note: .env is not used for ${\u2026} interpolation \u2014 zv interpolates from the process "
      "environment only; "
      "export ZV_TEST_KEY, ZV_TEST_OTHER or pass them in the environment");
  EXPECT_EQ(got->InterpolationNotes(), want);

  // Every variable exported: no warning and no note, whatever .env holds.
  EnvVar tag("ZV_TEST_TAG", ":2");
  EnvVar key("ZV_TEST_KEY", "k");
  EnvVar other("ZV_TEST_OTHER", "o");
  got = LoadSelected(kBackground, {tmp.join("deploy/compose.yaml")}, nullptr, Selection{});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(got->UnsetVariables.empty());
  EXPECT_TRUE(got->InterpolationNotes().empty());
}

TEST(InterpolationNotes, OneVariableAndUnknownPlaces) {
  Bundle b;
  b.UnsetVariables = {{"A", "", 0, true}, {"B", "/abs/x.yaml", 0, false}};
  EXPECT_EQ(
      b.InterpolationNotes(),
      (std::vector<std::string>{
          "warning: variable A is not set and is interpolated as an empty string",
          "warning: variable B is not set and is interpolated as an empty string (first use: /abs/x.yaml)",
          "note: .env is not used for ${\u2026} interpolation \u2014 zv interpolates from the process "
          "environment only; export A or pass it in the environment"}));
}

compose::Service svc(std::string name, std::vector<std::string> profiles = {}) {
  compose::Service s;
  s.name = name;
  s.image = "img";
  s.profiles = std::move(profiles);
  return s;
}

TEST(Narrow, ProfileGathersEnabledAndDisabledServices) {
  compose::Project p;
  p.services["db"] = svc("db");
  p.disabledServices["api"] = svc("api", {"web"});
  p.disabledServices["tool"] = svc("tool", {"ops", "b"});
  auto got = narrow(p, "ops", {});
  ASSERT_TRUE(got.ok()) << got.error().message();
  auto bad = narrow(p, "nope", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "no service has the profile \"nope\"; the compose file defines b, ops, web");
}

TEST(Narrow, ServicesKeepCommandLineNamesOnce) {
  compose::Project p;
  p.services["api"] = svc("api");
  p.services["db"] = svc("db");
  p.services["web"] = svc("web");
  p.services["api"].dependsOn["web"] = compose::DependsOn{};
  compose::FileObject unused;
  unused.environment = "X";
  p.secrets["unused"] = unused;
  auto got = narrow(p, "", {"db", "api", "db"});
  ASSERT_TRUE(got.ok()) << got.error().message();
  std::vector<std::string> names;
  for (const auto& [n, _] : got->services) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"api", "db"}));
  EXPECT_TRUE(got->secrets.empty());
  auto bad = narrow(p, "", {"api", "x\ty"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "no service named \"x\\ty\"; the compose file defines api, db, web");
}

// The progress callback runs before the packing: a file it writes into the context
// is in the archive.
TEST(LoadSelected, ProgressComesBeforePacking) {
  TempDir tmp;
  tmp.write("compose.yaml", "services:\n  b:\n    build: ./b\n  a:\n    build: ./a\n  c:\n    build: ./c\n");
  for (const char* s : {"a", "b", "c"}) tmp.write(std::string(s) + "/Dockerfile", "FROM alpine\n");
  std::vector<std::string> calls;
  auto got = LoadSelected(
      base::Context::Background(), {(fs::path(tmp.path()) / "compose.yaml").string()},
      [&](const std::string& service, int index, int count) {
        calls.push_back(fmt::format("{} {} {}", service, index, count));
        tmp.write(service + "/stamp", service);
      },
      Selection{});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(calls, (std::vector<std::string>{"a 0 3", "b 1 3", "c 2 3"}));
  ASSERT_EQ(got->Contexts.size(), 3u);
  for (const auto& c : got->Contexts) {
    auto again = packContext(kBackground, c.ContextDir);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(c.SHA256, again->digest) << c.Service;
    EXPECT_EQ(c.TarGz, again->archive) << c.Service;
  }
}

TEST(LoadSelected, CancelStopsPackingAtTheNextContext) {
  TempDir tmp;
  tmp.write("compose.yaml", "services:\n  a:\n    build: ./a\n  b:\n    build: ./b\n");
  for (const char* s : {"a", "b"}) tmp.write(std::string(s) + "/Dockerfile", "FROM alpine\n");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::vector<std::string> calls;
  auto got = LoadSelected(
      ctx, {(fs::path(tmp.path()) / "compose.yaml").string()},
      [&, stop = cancel](const std::string& service, int, int) {
        calls.push_back(service);
        stop();
      },
      Selection{});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::is(got.error(), base::Canceled)) << got.error().message();
  EXPECT_EQ(calls, (std::vector<std::string>{"a"}));
}

TEST(LoadSelected, NoCallbackIsFine) {
  TempDir tmp;
  tmp.write("compose.yaml", "services:\n  a:\n    build: .\n");
  tmp.write("Dockerfile", "FROM alpine\n");
  auto got = LoadSelected(base::Context::Background(), {(fs::path(tmp.path()) / "compose.yaml").string()}, nullptr,
                          Selection{});
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->Contexts.size(), 1u);
  EXPECT_EQ(got->Contexts[0].RelContext, ".");
}

TEST(LoadSelected, ValidatesTheSelectionFirst) {
  auto got =
      LoadSelected(base::Context::Background(), {"/does/not/exist.yaml"}, nullptr, Selection{"web", {"api"}});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("--profile and --service cannot be used together", 0), 0u);
}

}  // namespace
}  // namespace zv::bundle

namespace zv::bundle {
namespace {

TEST(LoadSelected, CancelledContextStopsTheLoad) {
  TempDir tmp;
  tmp.write("compose.yaml", "services:\n  a:\n    image: alpine\n");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel(base::Error());
  auto got = LoadSelected(ctx, {(fs::path(tmp.path()) / "compose.yaml").string()}, nullptr, Selection{});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::is(got.error(), base::Canceled));
  EXPECT_EQ(got.error().message(), "load compose project: context canceled");
}

}  // namespace
}  // namespace zv::bundle
