#include "deploy/forward.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/deploy.h"
#include "cli/prompt.h"
#include "cli/root.h"
#include "oci/digest.h"
#include "tests/support/process.h"

namespace zv::deploy {
namespace {

using Names = std::vector<std::string>;

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::string kUses =
    ", which the platform may not be able to pull on its own.\n"
    "Forward the copy on this machine? (uploaded once, as-is \u2014 not yet scanned for malware) [Y/n] ";
const std::string kBuilds =
    ", which the platform may not be able to pull on its own.\n"
    "Forward the copy on this machine? (uploaded once, as-is \u2014 the image it builds is scanned) [Y/n] ";

struct PromptCase {
  std::string name;
  bool base;
  Names services;
  std::string want;
  Names builds = {};  // with services: the image both runs and is built from
};

class ForwardPromptTest : public testing::TestWithParam<PromptCase> {};

TEST_P(ForwardPromptTest, Words) {
  const PromptCase& c = GetParam();
  std::string got = !c.builds.empty() ? forwardSharedPrompt("localhost:5000/app:1", c.services, c.builds)
                    : c.base          ? forwardBasePrompt("localhost:5000/app:1", c.services)
                                      : forwardPrompt("localhost:5000/app:1", c.services);
  EXPECT_EQ(got + " [Y/n] ", c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForwardPromptTest,
    testing::Values(
        PromptCase{"OneService", false, {"web"}, R"(Service "web" uses "localhost:5000/app:1")" + kUses},
        PromptCase{"TwoServices",
                   false,
                   {"web", "worker"},
                   R"(Services "web", "worker" use "localhost:5000/app:1")" + kUses},
        PromptCase{
            "OneBuild", true, {"api"}, R"(Service "api" builds FROM "localhost:5000/app:1")" + kBuilds},
        PromptCase{"TwoBuilds",
                   true,
                   {"api", "job"},
                   R"(Services "api", "job" build FROM "localhost:5000/app:1")" + kBuilds},
        PromptCase{"RunAndBuiltFrom",
                   false,
                   {"web"},
                   R"(Service "web" uses and service "api" builds FROM "localhost:5000/app:1")" + kUses,
                   {"api"}},
        PromptCase{
            "RunByTwoAndBuiltFromByTwo",
            false,
            {"web", "worker"},
            R"(Services "web", "worker" use and services "api", "job" build FROM "localhost:5000/app:1")" +
                kUses,
            {"api", "job"}},
        PromptCase{"SpecialCharactersAreQuoted",
                   false,
                   {"a\"b", "c\x1b"},
                   R"(Services "a\"b", "c\x1b" use "localhost:5000/app:1")" + kUses}),
    [](const auto& info) { return info.param.name; });

TEST(ForwardPromptTest, TheImageIsQuoted) {
  EXPECT_EQ(forwardPrompt("localhost/a\nb", {"web"}) + " [Y/n] ",
            R"(Service "web" uses "localhost/a\nb")" + kUses);
}

// Counts our temporary files in dir (the fixtures' own are "zvtest-*").
size_t ourFiles(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    n += name.starts_with("zv-forward-") || name.starts_with("zv-oci-") ? 1 : 0;
  }
  return n;
}

TEST(ForwardArchivesTest, RemovesItsFilesWhenDestroyed) {
  zvtest::TempDir dir;
  std::string a = dir.write("a", "x"), b = dir.write("b", "y"), c = dir.write("c", "z");
  {
    ForwardArchives owner;
    owner.Keep(a);
    owner.Keep(a);
    owner.Keep("");
    ForwardArchives other;
    other.Keep(b);
    other.Keep(a);
    owner.Absorb(std::move(other));
    EXPECT_TRUE(other.Paths().empty());
    EXPECT_EQ(owner.Paths(), (Names{a, b}));
    owner.Keep(dir.join("never-written"));
    ForwardArchives moved(std::move(owner));
    EXPECT_TRUE(owner.Paths().empty());
    EXPECT_TRUE(std::filesystem::exists(a));
    ForwardArchives assigned;
    assigned.Keep(c);
    assigned = std::move(moved);  // the file it held goes at once
    EXPECT_FALSE(std::filesystem::exists(c));
    EXPECT_TRUE(std::filesystem::exists(b));
  }
  EXPECT_FALSE(std::filesystem::exists(a));
  EXPECT_FALSE(std::filesystem::exists(b));
}

TEST(ForwardArchivesTest, RemoveAllEmptiesIt) {
  zvtest::TempDir dir;
  ForwardArchives owner;
  owner.Keep(dir.write("a", "x"));
  owner.RemoveAll();
  EXPECT_TRUE(owner.Paths().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.join("a")));
}

// The question loops with replaced staging: what is asked, printed, forwarded
// and left on disk.
class ForwardTest : public testing::Test {
 protected:
  void SetUp() override {
    cli::resetAnswerReader();
    tmpEnv_ = std::make_unique<zvtest::ScopedEnv>("TMPDIR", tmp_);
    settings_.hooks.deploy.forwarding = fakeHooks();
  }
  void TearDown() override { cli::resetAnswerReader(); }

  forward::Hooks fakeHooks() {
    forward::Hooks h;
    h.preflight = [this](const base::Context&) -> base::Result<bool> {
      calls_.push_back("preflight");
      return engine_;
    };
    h.available = [this] {
      calls_.push_back("available");
      return dockerCommand_;
    };
    // An image whose name holds "registry" is found in and pulled from its
    // registry; one holding "absent" is neither there nor in Docker.
    h.probe = [this](const base::Context&, const std::string& image) -> base::Status {
      calls_.push_back("probe " + image);
      if (image.find("registry") == std::string::npos) return base::newError("probe " + image + ": unknown");
      return {};
    };
    h.pull = [this](const base::Context&, const std::string& image,
                    const std::string& dest) -> base::Result<std::string> {
      calls_.push_back("pull " + image);
      if (image.find("registry") == std::string::npos) return base::newError("pull " + image + ": unknown");
      writeFile(dest, "archive of " + image);
      return oci::DigestOf(image).substr(7);
    };
    h.inspect = [this](const base::Context&, const std::string& image) -> base::Result<bool> {
      calls_.push_back("inspect " + image);
      return image.find("absent") == std::string::npos;
    };
    h.dockerPull = [this](const base::Context&, const std::string& image) -> base::Status {
      calls_.push_back("docker pull " + image);
      return base::newError("docker pull " + image + ": exit status 1 (not found)");
    };
    h.platform = [this](const base::Context&, const std::string& image) -> std::string {
      calls_.push_back("platform " + image);
      return image.find("arm") != std::string::npos ? "linux/arm64" : "linux/amd64";
    };
    h.save = [this](const base::Context&, const std::string& image,
                    const std::string& path) -> base::Result<std::string> {
      calls_.push_back("save " + image);
      if (image.find("broken") != std::string::npos)
        return base::newError("docker save " + image + ": exit status 1 (disk full)");
      writeFile(path, "saved " + image);
      return oci::DigestOf("saved " + image).substr(7);
    };
    return h;
  }

  // A run on the shell's prompts, answered from input.
  DeployRun runWith(const std::string& input) {
    in_ = std::make_unique<base::StringReader>(input);
    cmd_ = std::make_unique<cli::Command>("zv", "");
    cmd_->SetIO({in_.get(), &out_, &err_});
    return run();
  }
  DeployRun run() const { return cli::deployRun(*cmd_, settings_); }
  size_t files() const { return ourFiles(tmp_); }
  // How often the registry pull ran.
  size_t pulls() const {
    return std::count_if(calls_.begin(), calls_.end(),
                         [](const std::string& c) { return c.starts_with("pull "); });
  }
  std::string sum(const std::string& text) const { return oci::DigestOf(text).substr(7); }

  zvtest::TempDir dir_;
  std::string tmp_ = dir_.mkdir("tmp");
  std::unique_ptr<zvtest::ScopedEnv> tmpEnv_;
  cli::Settings settings_;
  base::Result<bool> engine_ = true;
  bool dockerCommand_ = true;
  std::vector<std::string> calls_;
  std::unique_ptr<base::StringReader> in_;
  std::unique_ptr<cli::Command> cmd_;
  base::StringWriter out_, err_;
};

TEST_F(ForwardTest, TwoServicesShareOneQuestionAndOneArchive) {
  const std::string image = "localhost:5000/registry-app:1";
  ForwardedImages got = forwardImages(runWith("y\n"), base::Context(),
                                      {{"db", "postgres:16"}, {"web", image}, {"worker", image}});
  EXPECT_EQ(out_.str(), R"(Services "web", "worker" use "localhost:5000/registry-app:1")" + kUses +
                            "Pulling localhost:5000/registry-app:1\u2026\n");
  EXPECT_EQ(err_.str(), "");
  ASSERT_EQ(got.records.size(), 2u);
  EXPECT_EQ(got.records[0].Service, "web");
  EXPECT_EQ(got.records[1].Service, "worker");
  for (const auto& r : got.records) {
    EXPECT_EQ(r.Image, image);
    EXPECT_EQ(r.ContextSHA256, sum(image));
    EXPECT_EQ(r.TarGzPath, got.records[0].TarGzPath);
  }
  EXPECT_EQ(got.archives.Paths(), Names{got.records[0].TarGzPath});
  EXPECT_EQ(files(), 1u);
  EXPECT_EQ(calls_, (Names{"preflight", "available", "probe " + image, "pull " + image}));
  got.archives.RemoveAll();
  EXPECT_EQ(files(), 0u);
}

TEST_F(ForwardTest, YesForwardsEveryImageWithoutAQuestion) {
  settings_.yes = true;
  {
    ForwardedImages got = forwardImages(
        runWith(""), base::Context(),
        {{"api", "localhost:5000/registry-api:1"}, {"web", "ghcr.io/o/web:2"}, {"cache", "redis:7"}});
    EXPECT_EQ(out_.str(), "Pulling localhost:5000/registry-api:1\u2026\n");
    EXPECT_EQ(err_.str(), "");
    ASSERT_EQ(got.records.size(), 2u);
    EXPECT_EQ(got.records[0].Service, "api");
    EXPECT_EQ(got.records[0].ContextSHA256, sum("localhost:5000/registry-api:1"));
    // Not in its registry: the local Docker copy is saved.
    EXPECT_EQ(got.records[1].Service, "web");
    EXPECT_EQ(got.records[1].ContextSHA256, sum("saved ghcr.io/o/web:2"));
    EXPECT_EQ(readFile(got.records[1].TarGzPath), "saved ghcr.io/o/web:2");
    EXPECT_EQ(got.archives.Paths().size(), 2u);
    EXPECT_EQ(files(), 2u);
  }
  EXPECT_EQ(files(), 0u);
}

// Closed input: each question's line is ended (nothing is glued to it) and
// standard error says why the image was not forwarded, with the --yes hint.
TEST_F(ForwardTest, ClosedInputForwardsNothingAndIsNoError) {
  ForwardedImages got = forwardImages(runWith(""), base::Context(),
                                      {{"api", "localhost:5000/registry-api:1"}, {"web", "ghcr.io/o/web:2"}});
  EXPECT_TRUE(got.records.empty());
  EXPECT_TRUE(got.archives.Paths().empty());
  EXPECT_EQ(out_.str(), R"(Service "api" uses "localhost:5000/registry-api:1")" + kUses + "\n" +
                            R"(Service "web" uses "ghcr.io/o/web:2")" + kUses + "\n");
  const std::string why =
      " was not forwarded: no answer available (stdin is empty or closed) \u2014 pass --yes to forward "
      "images "
      "without asking\n";
  EXPECT_EQ(err_.str(), "warning: localhost:5000/registry-api:1" + why + "warning: ghcr.io/o/web:2" + why);
  EXPECT_EQ(files(), 0u);
  EXPECT_EQ(calls_, (Names{"preflight", "available", "probe localhost:5000/registry-api:1",
                           "probe ghcr.io/o/web:2", "inspect ghcr.io/o/web:2", "platform ghcr.io/o/web:2"}));
}

TEST_F(ForwardTest, ADeclinedImageLeavesNoFile) {
  ForwardedImages got =
      forwardImages(runWith("n\n\n"), base::Context(),
                    {{"api", "localhost:5000/registry-api:1"}, {"web", "localhost:5000/registry-web:1"}});
  ASSERT_EQ(got.records.size(), 1u);
  EXPECT_EQ(got.records[0].Service, "web");
  EXPECT_EQ(got.archives.Paths(), Names{got.records[0].TarGzPath});
  EXPECT_EQ(files(), 1u);
  got.archives.RemoveAll();
  EXPECT_EQ(files(), 0u);
}

struct NoDockerCase {
  std::string name;
  base::Result<bool> engine;
  bool dockerCommand;
  Names calls;
};

class NoDockerTest : public ForwardTest, public testing::WithParamInterface<NoDockerCase> {};

TEST_P(NoDockerTest, NothingIsForwardedOrPrinted) {
  engine_ = GetParam().engine;
  dockerCommand_ = GetParam().dockerCommand;
  settings_.yes = true;
  ForwardedImages got =
      forwardImages(runWith(""), base::Context(), {{"api", "localhost:5000/registry-api:1"}});
  EXPECT_TRUE(got.records.empty());
  bundle::Bundle b;
  b.Contexts.push_back({});
  b.Contexts[0].Service = "job";
  b.Contexts[0].DockerfileInline = "FROM localhost:5000/registry-base:1\n";
  ForwardArchives bases = forwardBaseImages(run(), base::Context(), b);
  EXPECT_TRUE(bases.Paths().empty());
  EXPECT_TRUE(b.Contexts[0].AdditionalContexts.empty());
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "");
  Names twice = GetParam().calls;
  twice.insert(twice.end(), GetParam().calls.begin(), GetParam().calls.end());
  EXPECT_EQ(calls_, twice);  // never a pull, though the registry would answer
  EXPECT_EQ(files(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoDockerTest,
    testing::Values(NoDockerCase{"EngineRefuses",
                                 base::Result<bool>(base::newError("dial unix: refused")),
                                 true,
                                 {"preflight"}},
                    NoDockerCase{"EngineNotAnswered", false, true, {"preflight"}},
                    NoDockerCase{"NoDockerCommand", true, false, {"preflight", "available"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(ForwardTest, NoForwardableImageNeedsNoEngine) {
  ForwardedImages got = forwardImages(runWith(""), base::Context(),
                                      {{"db", "postgres:16"}, {"web", "docker.io/library/nginx"}});
  EXPECT_TRUE(got.records.empty());
  EXPECT_TRUE(calls_.empty());
}

// Docker lacks the image and its registry cannot tell: `docker pull` is how it
// could be had, and like every pull it waits for a yes.
struct DockerPullCase {
  std::string name;
  std::string input;
  bool pulled;
  std::string warned;  // <IMAGE> stands for the image
};

class DockerPullTest : public ForwardTest, public testing::WithParamInterface<DockerPullCase> {};

TEST_P(DockerPullTest, PullsOnlyAfterAYes) {
  const DockerPullCase& c = GetParam();
  const std::string image = "localhost:5000/absent:1";
  ForwardedImages got = forwardImages(runWith(c.input), base::Context(), {{"api", image}});
  EXPECT_TRUE(got.records.empty());
  EXPECT_TRUE(out_.str().starts_with(R"(Service "api" uses ")" + image + "\"")) << out_.str();
  Names calls{"preflight", "available", "probe " + image, "inspect " + image};
  if (c.pulled) calls.push_back("docker pull " + image);
  EXPECT_EQ(calls_, calls);
  EXPECT_EQ(out_.str().find("Pulling ") != std::string::npos, c.pulled) << out_.str();
  std::string warned = c.warned;
  for (size_t at; (at = warned.find("<IMAGE>")) != std::string::npos;) warned.replace(at, 7, image);
  EXPECT_EQ(err_.str(), warned);
  EXPECT_EQ(files(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DockerPullTest,
    testing::Values(
        DockerPullCase{"Yes", "y\n", true,
                       "warning: could not forward <IMAGE> for \"api\": docker pull <IMAGE>: exit "
                       "status 1 (not found)\n"},
        DockerPullCase{"No", "n\n", false, ""},
        DockerPullCase{"ClosedInput", "", false,
                       "warning: <IMAGE> was not forwarded: no answer available (stdin is empty or "
                       "closed) \u2014 pass --yes to forward images without asking\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ForwardTest, AFailedSaveIsAWarningAndLeavesNoFile) {
  settings_.yes = true;
  ForwardedImages got = forwardImages(
      runWith(""), base::Context(),
      {{"a", "ghcr.io/o/broken:1"}, {"b", "ghcr.io/o/broken:1"}, {"c", "localhost:5000/registry-ok:1"}});
  EXPECT_EQ(err_.str(),
            "warning: could not forward ghcr.io/o/broken:1 for \"a\", \"b\": "
            "docker save ghcr.io/o/broken:1: exit status 1 (disk full)\n");
  ASSERT_EQ(got.records.size(), 1u);
  EXPECT_EQ(got.records[0].Service, "c");
  EXPECT_EQ(files(), 1u);
}

TEST_F(ForwardTest, TheWarningEscapesControlCharacters) {
  settings_.yes = true;
  settings_.hooks.deploy.forwarding.save = [](const base::Context&, const std::string&,
                                              const std::string&) -> base::Result<std::string> {
    return base::newError("docker save: \x1b]0;owned\x07");
  };
  (void)forwardImages(runWith(""), base::Context(), {{"a", "ghcr.io/o/x\x1b[2J:1"}});
  EXPECT_EQ(err_.str(),
            "warning: could not forward ghcr.io/o/x\\x1b[2J:1 for \"a\": docker save: \\x1b]0;owned\\a\n");
  EXPECT_EQ(files(), 0u);
}

TEST_F(ForwardTest, AWrongPlatformCopyIsWarnedAboutThenOffered) {
  ForwardedImages got = forwardImages(runWith("y\n"), base::Context(), {{"api", "ghcr.io/o/arm:1"}});
  EXPECT_EQ(err_.str(),
            "warning: zv could not pull every platform of ghcr.io/o/arm:1 from its registry.\n"
            "The copy on this machine is for linux/arm64, but the build worker runs linux/amd64.\n"
            "A copy for the wrong platform fails the build on its first RUN step.\n");
  EXPECT_EQ(out_.str(), R"(Service "api" uses "ghcr.io/o/arm:1")" + kUses);
  ASSERT_EQ(got.records.size(), 1u);
  EXPECT_EQ(got.records[0].ContextSHA256, sum("saved ghcr.io/o/arm:1"));
}

TEST_F(ForwardTest, ACancelledContextStopsBeforeTheNextImage) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  settings_.yes = true;
  settings_.hooks.deploy.forwarding.pull = [&, cancel = cancel](
                                               const base::Context&, const std::string& image,
                                               const std::string& dest) -> base::Result<std::string> {
    calls_.push_back("pull " + image);
    writeFile(dest, "partial");
    cancel();
    return base::newError("pull " + image + ": context canceled");
  };
  settings_.hooks.deploy.forwarding.inspect = [this](const base::Context& c,
                                                     const std::string& image) -> base::Result<bool> {
    calls_.push_back("inspect " + image);
    if (auto err = c.err()) return err;
    return true;
  };
  ForwardedImages got = forwardImages(
      runWith(""), ctx, {{"a", "localhost:5000/registry-a:1"}, {"b", "localhost:5000/registry-b:1"}});
  EXPECT_TRUE(got.records.empty());
  EXPECT_EQ(calls_, (Names{"preflight", "available", "probe localhost:5000/registry-a:1",
                           "pull localhost:5000/registry-a:1"}));
  EXPECT_EQ(files(), 0u);
}

TEST_F(ForwardTest, CancelledAfterThePullNothingIsKept) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  auto pull = settings_.hooks.deploy.forwarding.pull;
  settings_.hooks.deploy.forwarding.pull =
      [pull, cancel = cancel](const base::Context& c, const std::string& image, const std::string& dest) {
        auto r = pull(c, image, dest);
        cancel();
        return r;
      };
  ForwardedImages got = forwardImages(runWith("y\n"), ctx, {{"a", "localhost:5000/registry-a:1"}});
  EXPECT_TRUE(got.records.empty());
  EXPECT_EQ(out_.str(), R"(Service "a" uses "localhost:5000/registry-a:1")" + kUses +
                            "Pulling localhost:5000/registry-a:1\u2026\n");
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(files(), 0u);
}

// Only a yes pulls: a "no", closed input, no way to ask, or a deploy cancelled
// at the question fetches no image (the probe alone asked the registry).
struct PullCase {
  std::string name;
  std::string input;
  bool noConfirm;
  bool cancelAtQuestion;
  size_t pulls;
};

class PullAfterYesTest : public ForwardTest, public testing::WithParamInterface<PullCase> {};

TEST_P(PullAfterYesTest, PullsOnlyOnceConfirmed) {
  const PullCase& c = GetParam();
  const std::string image = "localhost:5000/registry-app:1";
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  DeployRun r = runWith(c.input);
  if (c.noConfirm) r.hooks.confirm = nullptr;
  if (c.cancelAtQuestion)
    r.hooks.confirm = [cancel = cancel](const std::string&) -> base::Result<bool> {
      cancel();
      return base::Canceled;
    };
  ForwardedImages got = forwardImages(r, ctx, {{"web", image}});
  EXPECT_EQ(pulls(), c.pulls);
  EXPECT_EQ(got.records.size(), c.pulls);
  EXPECT_EQ(files(), c.pulls);
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "probe " + image), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, PullAfterYesTest,
                         testing::Values(PullCase{"Yes", "y\n", false, false, 1},
                                         PullCase{"Declined", "n\n", false, false, 0},
                                         PullCase{"ClosedInput", "", false, false, 0},
                                         PullCase{"NoWayToAsk", "y\n", true, false, 0},
                                         PullCase{"CancelledAtTheQuestion", "y\n", false, true, 0}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ForwardTest, CancelledWhileLocatingNothingIsAsked) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  settings_.hooks.deploy.forwarding.probe = [&, cancel = cancel](const base::Context&,
                                                                 const std::string& image) -> base::Status {
    calls_.push_back("probe " + image);
    cancel();
    return base::Canceled;
  };
  ForwardedImages got = forwardImages(runWith("y\n"), ctx, {{"a", "localhost:5000/registry-a:1"}});
  EXPECT_TRUE(got.records.empty());
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(calls_, (Names{"preflight", "available", "probe localhost:5000/registry-a:1"}));
}

// The registry named the image but the pull failed: Docker's copy stands in,
// and without one the confirmed image is a warning.
TEST_F(ForwardTest, AFailedPullAfterYesFallsBackOnDocker) {
  settings_.yes = true;
  settings_.hooks.deploy.forwarding.pull = [this](const base::Context&, const std::string& image,
                                                  const std::string& dest) -> base::Result<std::string> {
    calls_.push_back("pull " + image);
    writeFile(dest, "partial");
    return base::newError("pull " + image + ": connection reset");
  };
  ForwardedImages got =
      forwardImages(runWith(""), base::Context(),
                    {{"a", "localhost:5000/registry-a:1"}, {"b", "localhost:5000/registry-absent:1"}});
  ASSERT_EQ(got.records.size(), 1u);
  EXPECT_EQ(got.records[0].Service, "a");
  EXPECT_EQ(got.records[0].ContextSHA256, sum("saved localhost:5000/registry-a:1"));
  EXPECT_EQ(err_.str(),
            "warning: could not forward localhost:5000/registry-absent:1 for \"b\": "
            "pull localhost:5000/registry-absent:1: connection reset\n");
  EXPECT_EQ(files(), 1u);
}

// Build contexts whose Dockerfiles start from forwardable base images.
class ForwardBaseTest : public ForwardTest {
 protected:
  bundle::Context context(const std::string& service, const std::string& dockerfile) {
    bundle::Context c;
    c.Service = service;
    c.ContextDir = dir_.mkdir("src/" + service);
    c.Dockerfile = "Dockerfile";
    dir_.write("src/" + service + "/Dockerfile", dockerfile);
    return c;
  }
};

TEST_F(ForwardBaseTest, ABaseUsedByTwoServicesIsAttachedInBoth) {
  const std::string image = "localhost:5000/registry-base:1";
  bundle::Bundle b;
  b.Contexts = {context("api", "FROM " + image + "\nRUN true\n"),
                context("job", "FROM " + image + " AS build\nFROM postgres:16\n")};
  bundle::AdditionalContext local;
  local.Name = "zz";
  local.Local = true;
  b.Contexts[1].AdditionalContexts = {local};
  ForwardArchives got = forwardBaseImages(runWith("y\n"), base::Context(), b);
  EXPECT_EQ(out_.str(), R"(Services "api", "job" build FROM "localhost:5000/registry-base:1")" + kBuilds +
                            "Pulling localhost:5000/registry-base:1\u2026\n");
  ASSERT_EQ(got.Paths().size(), 1u);
  EXPECT_EQ(files(), 1u);
  ASSERT_EQ(b.Contexts[0].AdditionalContexts.size(), 1u);
  ASSERT_EQ(b.Contexts[1].AdditionalContexts.size(), 2u);
  for (const bundle::AdditionalContext& ac :
       {b.Contexts[0].AdditionalContexts[0], b.Contexts[1].AdditionalContexts[0]}) {
    EXPECT_EQ(ac.Name, image);
    EXPECT_EQ(ac.Kind, "image");
    EXPECT_EQ(ac.SHA256, sum(image));
    EXPECT_EQ(ac.ImagePath, got.Paths()[0]);
    EXPECT_EQ(ac.Reference, "");
    EXPECT_FALSE(ac.Local);
  }
  EXPECT_EQ(b.Contexts[1].AdditionalContexts[1].Name, "zz");
  EXPECT_EQ(calls_, (Names{"preflight", "available", "probe " + image, "pull " + image}));
}

TEST_F(ForwardBaseTest, ADockerImageContextKeepsItsNameAndReference) {
  bundle::Bundle b;
  b.Contexts = {context("web", "FROM base\nRUN true\n")};
  bundle::AdditionalContext ac;
  ac.Name = "base";
  ac.Reference = "docker-image://ghcr.io/o/base:1";
  b.Contexts[0].AdditionalContexts = {ac};
  ForwardArchives got = forwardBaseImages(runWith("\n"), base::Context(), b);
  EXPECT_EQ(out_.str(), R"(Service "web" builds FROM "ghcr.io/o/base:1")" + kBuilds);
  ASSERT_EQ(got.Paths().size(), 1u);
  ASSERT_EQ(b.Contexts[0].AdditionalContexts.size(), 1u);
  const bundle::AdditionalContext& got0 = b.Contexts[0].AdditionalContexts[0];
  EXPECT_EQ(got0.Name, "base");
  EXPECT_EQ(got0.Reference, "docker-image://ghcr.io/o/base:1");
  EXPECT_EQ(got0.Kind, "image");
  EXPECT_EQ(got0.SHA256, sum("saved ghcr.io/o/base:1"));
  EXPECT_EQ(got0.ImagePath, got.Paths()[0]);
  EXPECT_TRUE(got0.Uploaded());
}

TEST_F(ForwardBaseTest, DeclinedFailedAndUnreadableLeaveTheContextsAlone) {
  bundle::Bundle b;
  b.Contexts = {context("a", "FROM localhost:5000/registry-one:1\n"),
                context("b", "FROM ghcr.io/o/broken:1\n"), context("c", "FROM ghcr.io/o/absent:1\n")};
  bundle::Context unreadable;
  unreadable.Service = "d";
  unreadable.ContextDir = dir_.join("missing");
  unreadable.Dockerfile = "Dockerfile";
  b.Contexts.push_back(unreadable);
  // The image nobody has is asked about too (docker pull might fetch it), and declined.
  ForwardArchives got = forwardBaseImages(runWith("n\ny\nn\n"), base::Context(), b);
  EXPECT_TRUE(got.Paths().empty());
  for (const auto& c : b.Contexts) EXPECT_TRUE(c.AdditionalContexts.empty()) << c.Service;
  EXPECT_EQ(out_.str(), R"(Service "a" builds FROM "localhost:5000/registry-one:1")" + kBuilds +
                            R"(Service "b" builds FROM "ghcr.io/o/broken:1")" + kBuilds +
                            R"(Service "c" builds FROM "ghcr.io/o/absent:1")" + kBuilds);
  EXPECT_EQ(err_.str(),
            "warning: could not forward ghcr.io/o/broken:1 for \"b\": "
            "docker save ghcr.io/o/broken:1: exit status 1 (disk full)\n");
  EXPECT_EQ(files(), 0u);
  EXPECT_EQ(pulls(), 0u);
}

TEST_F(ForwardBaseTest, OneSaveServesEveryContext) {
  settings_.yes = true;
  Names saved;
  settings_.hooks.deploy.forwarding.save = [&](const base::Context&, const std::string& image,
                                               const std::string& path) -> base::Result<std::string> {
    saved.push_back(image);
    writeFile(path, "x");
    return sum("x");
  };
  bundle::Bundle b;
  b.Contexts = {context("a", "FROM ghcr.io/o/b:1\n"), context("b", "FROM ghcr.io/o/b:1\n")};
  ForwardArchives got = forwardBaseImages(runWith(""), base::Context(), b);
  EXPECT_EQ(saved, Names{"ghcr.io/o/b:1"});
  EXPECT_EQ(got.Paths().size(), 1u);
  EXPECT_EQ(b.Contexts[1].AdditionalContexts.at(0).ImagePath, got.Paths()[0]);
}

// An image that a service runs and two builds start from: one question naming
// all three, one pull (or save), one archive behind the record and both
// attachments.
struct SharedCase {
  std::string name;
  std::string image;
  std::string content;   // what the archive holds
  std::string digested;  // what its digest is of
  Names staging;         // the calls that fetch or pack it
};

class ForwardSharedTest : public ForwardBaseTest, public testing::WithParamInterface<SharedCase> {};

TEST_P(ForwardSharedTest, OneQuestionOnePullOneArchive) {
  const SharedCase& c = GetParam();
  bundle::Bundle b;
  b.PullImages = {{"db", "postgres:16"}, {"web", c.image}};
  b.Contexts = {context("api", "FROM " + c.image + "\nRUN true\n"),
                context("job", "FROM " + c.image + " AS build\nFROM build\n")};
  ForwardedImages got = forwardBundle(runWith("y\n"), base::Context(), b);
  EXPECT_TRUE(out_.str().starts_with(R"(Service "web" uses and services "api", "job" build FROM ")" +
                                     c.image + "\"" + kUses))
      << out_.str();
  EXPECT_EQ(out_.str().find("[Y/n]"), out_.str().rfind("[Y/n]")) << out_.str();
  EXPECT_EQ(err_.str(), "");
  Names staging;
  for (const std::string& call : calls_)
    if (call.starts_with("pull ") || call.starts_with("save ") || call.starts_with("docker pull "))
      staging.push_back(call);
  EXPECT_EQ(staging, c.staging);
  ASSERT_EQ(got.records.size(), 1u);
  const upload::ForwardedImage& r = got.records[0];
  EXPECT_EQ(r.Service, "web");
  EXPECT_EQ(r.Image, c.image);
  EXPECT_EQ(r.ContextSHA256, sum(c.digested));
  EXPECT_EQ(readFile(r.TarGzPath), c.content);
  EXPECT_EQ(got.archives.Paths(), Names{r.TarGzPath});
  EXPECT_EQ(files(), 1u);
  for (const bundle::Context& ctx : b.Contexts) {
    ASSERT_EQ(ctx.AdditionalContexts.size(), 1u) << ctx.Service;
    const bundle::AdditionalContext& ac = ctx.AdditionalContexts[0];
    EXPECT_EQ(ac.Name, c.image);
    EXPECT_EQ(ac.Kind, "image");
    EXPECT_EQ(ac.SHA256, r.ContextSHA256);
    EXPECT_EQ(ac.ImagePath, r.TarGzPath);
  }
  got.archives.RemoveAll();
  EXPECT_EQ(files(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ForwardSharedTest,
                         testing::Values(SharedCase{"FromTheRegistry", "localhost:5000/registry-app:1",
                                                    "archive of localhost:5000/registry-app:1",
                                                    "localhost:5000/registry-app:1",
                                                    Names{"pull localhost:5000/registry-app:1"}},
                                         SharedCase{"FromDocker", "ghcr.io/o/app:1", "saved ghcr.io/o/app:1",
                                                    "saved ghcr.io/o/app:1", Names{"save ghcr.io/o/app:1"}}),
                         [](const auto& info) { return info.param.name; });

// Declined once, it is forwarded for nobody; the other images keep their own
// questions, service images first.
TEST_F(ForwardBaseTest, ADeclinedSharedImageIsForwardedForNobody) {
  const std::string shared = "localhost:5000/registry-app:1", base = "localhost:5000/registry-base:1";
  bundle::Bundle b;
  b.PullImages = {{"web", shared}};
  b.Contexts = {context("api", "FROM " + base + "\nFROM " + shared + "\n")};
  ForwardedImages got = forwardBundle(runWith("n\ny\n"), base::Context(), b);
  EXPECT_TRUE(got.records.empty());
  EXPECT_EQ(out_.str(), R"(Service "web" uses and service "api" builds FROM ")" + shared + "\"" + kUses +
                            R"(Service "api" builds FROM ")" + base + "\"" + kBuilds + "Pulling " + base +
                            "\u2026\n");
  ASSERT_EQ(b.Contexts[0].AdditionalContexts.size(), 1u);
  EXPECT_EQ(b.Contexts[0].AdditionalContexts[0].Name, base);
  EXPECT_EQ(calls_, (Names{"preflight", "available", "probe " + shared, "probe " + base, "pull " + base}));
  EXPECT_EQ(files(), 1u);
}

}  // namespace
}  // namespace zv::deploy
