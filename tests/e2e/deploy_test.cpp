// `zv deploy` end to end: the built binary against the dev platform, from the
// token step through the upload to the watch, on pipes. Each case reads back
// what the platform received and holds afterwards.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#ifdef ZV_HAVE_OCITEST
#include "oci/testing/fixtures.h"
#endif
#include "tests/e2e/platform_child.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using zve2e::Platform;
using zve2e::zvOptions;
using Lines = std::vector<std::string>;

constexpr const char* kCompose =
    "name: demo\nservices:\n  web:\n    build: ./web\n    ports: [\"8080:8080\"]\n";
constexpr const char* kNoToken =
    "zv: no API token: run `zv login`, pass --token, set $ZV_TOKEN, or put `token:` in .zv.yml: EOF\n";
const Lines kFast = {"--step-ms", "20"};

// Lines of the platform's requests that uploaded a bundle.
size_t uploads(const Platform& p) {
  size_t n = 0;
  for (const auto& l : p.requestLines()) n += l.find("/bundle") != std::string::npos;
  return n;
}

// The revisions the platform holds for application slug.
size_t revisions(const Platform& p, const std::string& slug) {
  const nlohmann::json s = p.state();
  for (const auto& a : s["applications"])
    if (a.value("slug", "") == slug && a.contains("revisions")) return a["revisions"].size();
  return 0;
}

std::string withURL(std::string s, const std::string& url) {
  for (size_t at; (at = s.find("<URL>")) != std::string::npos;) s.replace(at, 5, url);
  return s;
}

// The part of the output from the upload on, with the upload's size and time as <S> and <T>.
std::string fromUpload(const std::string& out) {
  const size_t at = out.find("Uploading ");
  if (at == std::string::npos) return "<no upload in>\n" + out;
  std::string tail = out.substr(at);
  tail = std::regex_replace(tail, std::regex("[0-9.]+ (B|KiB|MiB)"), "<S>");
  return std::regex_replace(tail, std::regex(" in [0-9.]+m?s\n"), " in <T>\n");
}

class DeployE2E : public testing::Test {
 protected:
  void SetUp() override {
    home_.write("compose.yaml", kCompose);
    home_.write("web/Dockerfile", "FROM scratch\nCOPY . /\n");
    home_.write("web/index.html", "hello\n");
  }
  zvtest::RunResult zv(const Platform& p, Lines args, const std::string& input = "") {
    return zvtest::RunProgram(ZV_BINARY, zvOptions(p, home_, std::move(args)).withStdin(input));
  }
  zvtest::TempDir home_;
};

TEST_F(DeployE2E, FirstDeployCreatesTheApplicationAndWatchesItToRunning) {
  Platform p("", {}, kFast);
  ASSERT_FALSE(p.url().empty());
  auto r = zv(p, {"deploy", "--app", "fresh", "--org", "ada", "--deployment", "main", "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Creating fresh in ada\u2026\n"), std::string::npos) << r.out;
  const std::string tail = fromUpload(r.out);
  EXPECT_EQ(tail.rfind(withURL("Uploading <S> to <URL>\u2026\n[Z\u283FV] Uploaded <S> in <T>\n"
                               "\nDeployment #1 queued \u2014 pending\n"
                               "Watch it:     <URL>/apps/ada/fresh/revisions/1\n\n",
                               p.url()),
                       0),
            0u)
      << tail;
  EXPECT_NE(r.out.find("\nDeployment #1 of fresh/main is running.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nEndpoints:\n"), std::string::npos) << r.out;
  const Lines req = p.requestLines();
  ASSERT_GE(req.size(), 4u);
  EXPECT_EQ(Lines(req.begin(), req.begin() + 3),
            (Lines{"GET /cli/applications/fresh?org=ada", "POST /cli/applications",
                   "POST /applications/fresh/bundle?org=ada"}))
      << testing::PrintToString(req);
  // The watch follows the revision the upload created, on the same client.
  EXPECT_EQ(req[3].rfind("GET /cli/applications/fresh/deployments/rev_", 0), 0u) << req[3];
  EXPECT_EQ(revisions(p, "fresh"), 1u);
  for (const auto& q : p.requests())
    EXPECT_EQ(q.tokenLabel, zve2e::kTokenLabel) << q.method << " " << q.target;
}

TEST_F(DeployE2E, AFailedRolloutEndsWithStatusOne) {
  Platform p("", {}, kFast);
  home_.write("compose.yaml", std::string(kCompose) + "x-devplatform-fail: build\n");
  auto r = zv(p, {"deploy", "--app", "fresh", "--org", "ada", "--deployment", "main", "--yes"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find("\nDeployment #1 queued \u2014 pending\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Build failed after "), std::string::npos) << r.out;
  EXPECT_EQ(r.err.rfind("zv: ", 0), 0u) << r.err;
}

TEST_F(DeployE2E, ANewDeploymentNameConfirmed) {
  Platform p("", {}, kFast);
  auto r = zv(p, {"deploy", "--app", "web", "--deployment", "feature-x", "--detach"}, "y\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Start a new deployment \"feature-x\"? [Y/n] "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nDeployment #"), std::string::npos) << r.out;
  EXPECT_EQ(uploads(p), 1u);
  // Refused, nothing is uploaded.
  auto no = zv(p, {"deploy", "--app", "web", "--deployment", "feature-y", "--detach"}, "n\n");
  EXPECT_EQ(no.status, 1);
  EXPECT_EQ(uploads(p), 1u);
}

TEST_F(DeployE2E, AnIdenticalUploadIsRefusedThenForced) {
  Platform p("", {}, kFast);
  const Lines args = {"deploy",       "--app", "fresh", "--org",   "ada",
                      "--deployment", "main",  "--yes", "--detach"};
  ASSERT_EQ(zv(p, args).status, 0);
  auto again = zv(p, args);
  EXPECT_EQ(again.status, 1);
  std::smatch m;
  const std::string tail = fromUpload(again.out);
  const std::regex collision(
      "^Uploading <S> to [^\n]+\u2026\n\nIt matches revision #1, which is ([a-z_]+)\\.\n"
      "See it:       (.+)/apps/ada/fresh/revisions/1\n$");
  ASSERT_TRUE(std::regex_match(tail, m, collision)) << tail;
  EXPECT_EQ(m[2].str(), p.url());
  EXPECT_EQ(again.err,
            "zv: bundle upload failed: this upload matches revision #1 of fresh/main; nothing changed\n");
  EXPECT_EQ(revisions(p, "fresh"), 1u);

  Lines forced = args;
  forced.push_back("--force");
  auto f = zv(p, forced);
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_NE(f.out.find("\nDeployment #2 queued \u2014 pending\n"), std::string::npos) << f.out;
  EXPECT_EQ(revisions(p, "fresh"), 2u);
}

TEST_F(DeployE2E, DetachEndsAfterTheQueuedLine) {
  Platform p("", {}, kFast);
  auto r = zv(p, {"deploy", "--app", "fresh", "--org", "ada", "--deployment", "main", "--yes", "-d"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string want = withURL(
      "\nDeployment #1 queued \u2014 pending\nWatch it:     <URL>/apps/ada/fresh/revisions/1\n", p.url());
  ASSERT_GE(r.out.size(), want.size());
  EXPECT_EQ(r.out.substr(r.out.size() - want.size()), want) << r.out;
  for (const auto& l : p.requestLines()) EXPECT_EQ(l.find("/progress"), std::string::npos) << l;
}

// A platform that closes a kept-alive connection just as a request arrives
// never meets the upload, which goes on a connection of its own.
TEST_F(DeployE2E, TheUploadNeverGoesOnAConnectionThePlatformMayHaveClosed) {
  Platform p("", {"idleclose,route=/applications/*/bundle"}, kFast);
  auto r = zv(p, {"deploy", "--app", "fresh", "--org", "ada", "--deployment", "main", "--yes", "-d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Deployment #1 queued"), std::string::npos) << r.out;
  EXPECT_EQ(uploads(p), 1u);
}

TEST_F(DeployE2E, NoTokenAndClosedInputSendsNothing) {
  Platform p("", {}, kFast);
  auto r =
      zvtest::RunProgram(ZV_BINARY, zvOptions(p, home_, {"deploy", "--app", "web"}).withEnv("ZV_TOKEN", ""));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kNoToken);
  EXPECT_NE(r.out.find(withURL("\nNo API token configured for <URL>\n\n", p.url())), std::string::npos)
      << r.out;
  EXPECT_TRUE(p.requestLines().empty()) << testing::PrintToString(p.requestLines());
  EXPECT_FALSE(std::filesystem::exists(home_.join("config/credentials.json")));
}

// The pasted token is stored, used for the rest of the run, and the line after
// it answers the next question.
TEST_F(DeployE2E, APastedTokenIsStoredAndUsed) {
  Platform p("", {}, kFast);
  auto r = zvtest::RunProgram(
      ZV_BINARY, zvOptions(p, home_, {"deploy", "--app", "web", "--deployment", "feature-x", "--detach"})
                     .withEnv("ZV_TOKEN", "")
                     .withStdin(std::string(zve2e::kToken) + "\ny\n"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(withURL("Token saved for <URL> (", p.url())), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Start a new deployment \"feature-x\"? [Y/n] "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(zve2e::kToken), std::string::npos);
  EXPECT_EQ(r.err.find(zve2e::kToken), std::string::npos);
  EXPECT_EQ(uploads(p), 1u);
  zve2e::expectSeededTokenAndJSON(p);
  // The next run finds it in the store.
  auto again = zvtest::RunProgram(
      ZV_BINARY, zvOptions(p, home_, {"deploy", "--app", "web", "--deployment", "feature-x", "-d", "--force"})
                     .withEnv("ZV_TOKEN", ""));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out.find("No API token"), std::string::npos) << again.out;
}

TEST_F(DeployE2E, ATokenFromTheProjectFileIsWarnedAbout) {
  Platform p("", {}, kFast);
  const std::string path = home_.write(".zv.yml", std::string("token: ") + zve2e::kToken + "\n");
  auto r = zvtest::RunProgram(ZV_BINARY,
                              zvOptions(p, home_, {"deploy", "--app", "fresh", "--org", "ada", "--yes", "-d"})
                                  .withEnv("ZV_TOKEN", ""));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "warning: using the API token in " + path +
                       " \u2014 exclude it via .dockerignore so it isn't packed into the build context\n");
  EXPECT_EQ(uploads(p), 1u);
}

// An answer without a URL: no "Watch it:" line and no browser, even with
// --browser; the platform's warning after a blank line.
TEST_F(DeployE2E, AnAnswerWithoutURLAndWithAWarning) {
  Platform p("", {}, kFast);
  home_.write("bin/xdg-open", "#!/bin/sh\necho \"$1\" >> \"$BROWSER_LOG\"\n", 0755);
  const std::string log = home_.join("browser.log");
  auto run = [&](const std::string& compose) {
    home_.write("compose.yaml", compose);
    return zvtest::RunProgram(ZV_BINARY, zvOptions(p, home_,
                                                   {"deploy", "--app", "fresh", "--org", "ada", "--yes", "-d",
                                                    "--browser", "--service", "web", "--force"})
                                             .withEnv("PATH", home_.join("bin") + ":/usr/bin:/bin")
                                             .withEnv("BROWSER_LOG", log));
  };
  auto r = run(std::string(kCompose) + "x-devplatform-no-url: true\n");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string want =
      "\nDeployment #1 queued \u2014 pending\n"
      "\nWarning: this revision carries only some services; the others keep running what they run now\n";
  ASSERT_GE(r.out.size(), want.size());
  EXPECT_EQ(r.out.substr(r.out.size() - want.size()), want) << r.out;
  EXPECT_EQ(r.out.find("Watch it:"), std::string::npos) << r.out;
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(std::filesystem::exists(log));
  // With a URL, the same run opens it.
  auto withURLRun = run(std::string(kCompose) + "x-devplatform-no-url: false\n");
  EXPECT_EQ(withURLRun.status, 0) << withURLRun.err;
  EXPECT_NE(withURLRun.out.find("Watch it:     "), std::string::npos) << withURLRun.out;
  for (int i = 0; i < 50 && !std::filesystem::exists(log); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(home_.read(log).value_or(""), p.url() + "/apps/ada/fresh/revisions/2\n");
}

// A signal during the upload cancels the run: the upload is abandoned, no
// revision is reported, and the status says which signal it was.
struct SignalCase {
  const char* name;
  int sig;
  int status;
};

class DeploySignalDuringUpload : public testing::TestWithParam<SignalCase> {};

TEST_P(DeploySignalDuringUpload, Cancelled) {
  const SignalCase& c = GetParam();
  Platform p("", {"delay,route=/applications/*/bundle,delayMs=8000"}, kFast);
  zvtest::TempDir home;
  home.write("compose.yaml", kCompose);
  home.write("web/Dockerfile", "FROM scratch\n");
  auto child = zvtest::Child::Start(
      ZV_BINARY, zvOptions(p, home, {"deploy", "--app", "fresh", "--org", "ada", "--yes"}));
  ASSERT_TRUE(child->waitForOutput("Uploading ")) << child->out() << child->err();
  std::this_thread::sleep_for(300ms);
  child->signal(c.sig);
  auto r = child->wait();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.err, "zv: cancelled\n");
  EXPECT_EQ(r.out.find("queued"), std::string::npos) << r.out;
  EXPECT_EQ(revisions(p, "fresh"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Signals, DeploySignalDuringUpload,
                         testing::Values(SignalCase{"Interrupt", SIGINT, 1},
                                         SignalCase{"Terminate", SIGTERM, 143}),
                         [](const auto& info) { return std::string(info.param.name); });

#ifdef ZV_HAVE_OCITEST
using zv::ocitest::FakeEngine;

// An image from the loopback registry, used by two services: one "Forwarding:"
// line naming both, one archive in the upload, and no staged file left after.
TEST(DeployForwarding, AForwardedImageFromTheLoopbackRegistry) {
  if (!zv::ocitest::HaveProgram("docker-registry") || !zv::ocitest::HaveProgram("skopeo"))
    GTEST_SKIP() << "docker-registry and skopeo are needed (scripts/install-deps installs them)";
  Platform p("", {}, kFast);
  zvtest::TempDir home, layouts, tmp;
  const std::string socket = home.join("engine.sock");
  FakeEngine engine(socket);
  // docker knows no image: staging comes from the registry.
  home.write("bin/docker", "#!/bin/sh\nexit 1\n", 0755);
  auto registry = zv::ocitest::Registry::Start();
  zv::ocitest::BuildLayout(layouts.join("app"), {"linux/amd64"}, {40000, 3000}, 7, "v1");
  ASSERT_EQ(registry->push(layouts.join("app"), "v1", "app"), "");
  const std::string image = registry->host() + "/app:v1";
  home.write("compose.yaml",
             "name: demo\nservices:\n  api:\n    image: " + image + "\n  jobs:\n    image: " + image + "\n");
  auto r =
      zvtest::RunProgram(ZV_BINARY, zvOptions(p, home, {"deploy", "--app", "fresh", "--org", "ada", "--yes"})
                                        .withEnv("TMPDIR", tmp.path())
                                        .withEnv("DOCKER_CONFIG", home.join("docker-config"))
                                        .withEnv("DOCKER_HOST", "unix://" + socket)
                                        .withEnv("PATH", home.join("bin") + ":/usr/bin:/bin"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Forwarding:   " + image +
                       " for \"api\", \"jobs\" \u2014 uploaded once, as-is, not yet scanned for malware\n"),
            std::string::npos)
      << r.out;
  EXPECT_LT(r.out.find("Forwarding:   "), r.out.find("Uploading ")) << r.out;
  // The platform checked the archive against the manifest before it accepted the revision.
  EXPECT_NE(r.out.find("is running."), std::string::npos) << r.out;
  size_t left = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    ++left;
    ADD_FAILURE() << "left behind: " << e.path();
  }
  EXPECT_EQ(left, 0u);
}

// An image one service runs and two builds start from (the first answer creates
// the application): asked about once, and pulled only after a yes; then one
// pull, and its archive travels as the service's image and as both builds' base.
struct SharedForwardCase {
  const char* name;
  const char* input;
  bool forwarded;
};

class DeploySharedForwarding : public testing::TestWithParam<SharedForwardCase> {};

TEST_P(DeploySharedForwarding, AskedOncePulledOnlyAfterYes) {
  if (!zv::ocitest::HaveProgram("docker-registry") || !zv::ocitest::HaveProgram("skopeo"))
    GTEST_SKIP() << "docker-registry and skopeo are needed (scripts/install-deps installs them)";
  const SharedForwardCase& c = GetParam();
  Platform p("", {}, kFast);
  zvtest::TempDir home, layouts, tmp;
  const std::string socket = home.join("engine.sock");
  FakeEngine engine(socket);
  home.write("bin/docker", "#!/bin/sh\nexit 1\n", 0755);
  auto registry = zv::ocitest::Registry::Start();
  zv::ocitest::BuildLayout(layouts.join("base"), {"linux/amd64"}, {30000}, 3, "v1");
  ASSERT_EQ(registry->push(layouts.join("base"), "v1", "base"), "");
  const std::string image = registry->host() + "/base:v1";
  home.write("compose.yaml",
             "name: demo\nservices:\n  api:\n    build: ./api\n  job:\n    build: ./job\n"
             "  web:\n    image: " +
                 image + "\n");
  home.write("api/Dockerfile", "FROM " + image + "\nCOPY . /app\n");
  home.write("job/Dockerfile", "FROM " + image + " AS build\nRUN true\n");
  auto r = zvtest::RunProgram(ZV_BINARY, zvOptions(p, home, {"deploy", "--app", "fresh", "--org", "ada"})
                                             .withStdin(std::string("y\n") + c.input)
                                             .withEnv("TMPDIR", tmp.path())
                                             .withEnv("DOCKER_CONFIG", home.join("docker-config"))
                                             .withEnv("DOCKER_HOST", "unix://" + socket)
                                             .withEnv("PATH", home.join("bin") + ":/usr/bin:/bin"));
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string question =
      "Service \"web\" uses and services \"api\", \"job\" build FROM \"" + image + "\"";
  EXPECT_NE(r.out.find(question), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(question), r.out.rfind(question)) << r.out;
  const std::string pulling = "Pulling " + image + "\u2026\n";
  if (c.forwarded) {
    EXPECT_NE(r.out.find(pulling), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(pulling), r.out.rfind(pulling)) << r.out;
    for (const std::string& line :
         {"Forwarding:   " + image +
              " for \"web\" \u2014 uploaded once, as-is, not yet scanned for malware\n",
          "Forwarding:   " + image + " for \"api\"'s build \u2014 uploaded once, as-is\n",
          "Forwarding:   " + image + " for \"job\"'s build \u2014 uploaded once, as-is\n"})
      EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  } else {
    EXPECT_EQ(r.out.find("Pulling "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Forwarding:"), std::string::npos) << r.out;
  }
  // The platform checked every part against the manifest before it accepted the revision.
  EXPECT_NE(r.out.find("is running."), std::string::npos) << r.out;
  size_t left = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    ++left;
    ADD_FAILURE() << "left behind: " << e.path();
  }
  EXPECT_EQ(left, 0u);
}

INSTANTIATE_TEST_SUITE_P(Answers, DeploySharedForwarding,
                         testing::Values(SharedForwardCase{"Yes", "y\n", true},
                                         SharedForwardCase{"No", "n\n", false},
                                         SharedForwardCase{"ClosedInput", "", false}),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace
