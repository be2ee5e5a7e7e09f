#include "bundle/bundle.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/process.h"

#include "base/text.h"
#include "bundle/dropped.h"

namespace zv::bundle {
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

ByteBuffer bytes(std::string_view s) {
  ByteBuffer b;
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
  for (const auto& c : b.Contexts) {
    line("context " + c.Service);
    line("  dir: " + c.ContextDir);
    line("  rel: " + c.RelContext);
    line("  dockerfile: " + c.Dockerfile);
    line("  sha256: " + c.SHA256);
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
