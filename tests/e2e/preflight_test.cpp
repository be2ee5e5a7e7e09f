// `zv deploy` without --dry-run against the dev platform: after the plan and
// before the upload it checks the application and the deployment name, creates
// a missing application when asked to, and brings the access gate in line.
// Every case reads back what the platform received: after a refusal nothing was
// uploaded and no gate was changed that the run was not asked to change.
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/platform_child.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using zve2e::Platform;
using zve2e::zvOptions;
using Lines = std::vector<std::string>;

constexpr const char* kCompose = "name: demo\nservices:\n  web:\n    image: nginx\n";
// Where a case's checks all passed: the upload follows (the runs pass --detach).
constexpr const char* kStop = "<UPLOADED>";
// What follows the checks then, through a pipe.
const std::regex kUploadTail(
    "Uploading [0-9.]+ [KMGi]*B to [^\n]+\u2026\n\\[Z\u283FV\\] Uploaded [0-9.]+ [KMGi]*B in [0-9.]+m?s\n"
    "\nDeployment #[0-9]+ queued \u2014 pending\nWatch it:     http://127\\.0\\.0\\.1:[0-9]+/apps/[^\n]+\n"
    "(\nWarning: [^\n]+\n)?");
const std::regex kUploadRequest("POST /applications/[^/?]+/bundle(\\?org=[a-z]+)?");

// The run's output after the checks, when they passed, is one upload.
bool uploadedOnce(const std::string& tail, const std::vector<std::string>& requests, size_t before) {
  return std::regex_match(tail, kUploadTail) && requests.size() == before + 1 &&
         std::regex_match(requests.back(), kUploadRequest);
}
constexpr const char* kPlanEnd = "Services:     web\n";

// The smallest state file the dev platform loads, with these organizations.
std::string orgState(const std::string& orgs) {
  return R"({"identity":{"username":"ada","email":"ada@example.com","displayName":"Ada"},"organizations":[)" +
         orgs + R"(],"applications":[],"services":[],"engines":[],"tokens":[]})";
}
const std::string kTwoEligible =
    orgState(R"({"slug":"ada","name":"Ada","role":"owner","canCreateApplications":true},)"
             R"({"slug":"lab","name":"Lab","role":"admin","canCreateApplications":true})");
const std::string kNoneEligible =
    orgState(R"({"slug":"acme","name":"Acme","role":"member","canCreateApplications":false})");

struct Case {
  const char* name;
  std::string state;  // "" for the seeded account
  Lines faults;
  std::string project;  // .zv.yml
  Lines args;           // after "deploy"
  std::string input;    // standard input
  std::string out;      // standard output after the plan; <URL> is the platform's
  std::string err;      // <URL> likewise
  Lines requests;       // everything the platform received
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string withURL(std::string s, const std::string& url) {
  for (size_t at; (at = s.find("<URL>")) != std::string::npos;) s.replace(at, 5, url);
  return s;
}

class DeployPreflight : public testing::TestWithParam<Case> {
 protected:
  zvtest::TempDir home_;
};

TEST_P(DeployPreflight, AfterThePlanBeforeTheUpload) {
  const Case& c = GetParam();
  Platform p(c.state, c.faults);
  ASSERT_FALSE(p.url().empty());
  home_.write("compose.yaml", kCompose);
  home_.write(".zv.yml", c.project);
  Lines args = {"deploy"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  args.push_back("--detach");
  p.creditAll();
  auto r = zvtest::RunProgram(ZV_BINARY, zvOptions(p, home_, args).withStdin(c.input));
  const size_t plan = r.out.find(kPlanEnd);
  ASSERT_NE(plan, std::string::npos) << r.out;
  const std::string after = r.out.substr(plan + std::string(kPlanEnd).size());
  const std::string want = withURL(c.out, p.url());
  const Lines requests = p.requestLines();
  std::string err = c.err;
  if (err.size() >= strlen(kStop) && err.compare(err.size() - strlen(kStop), std::string::npos, kStop) == 0) {
    err.resize(err.size() - strlen(kStop));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(after.substr(0, want.size()), want);
    EXPECT_TRUE(after.size() >= want.size() && uploadedOnce(after.substr(want.size()), requests, c.requests.size()))
        << after << "\n" << testing::PrintToString(requests);
    EXPECT_EQ(Lines(requests.begin(), requests.begin() + std::min(requests.size(), c.requests.size())), c.requests);
  } else {
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(after, want);
    EXPECT_EQ(requests, c.requests);
  }
  EXPECT_EQ(r.err, withURL(err, p.url()));
  zve2e::expectSeededTokenAndJSON(p);
}

const std::string kCheckWeb = "Checking web on <URL>\u2026\n";
const std::string kCheckShop = "Checking shop on <URL>\u2026\n\nNo application \"shop\" on <URL>.\n";
const std::string kFeatureNote =
    "\n\"web\" has no deployment called \"feature-x\" yet (it has: main, feature-login).\n";
const std::string kFeatureQuestion = "Start a new deployment \"feature-x\"? [Y/n] ";
const std::string kNoAnswer = "zv: no answer available (stdin is empty or closed) \u2014 ";
const std::string kNoCLI =
    "note: <URL> has no /cli API \u2014 skipping the pre-upload checks (upgrade the platform to be asked "
    "about new "
    "applications and deployments)\n";
const std::string kCreatedInAda =
    "Creating shop in ada\u2026\n[Z\u283FV] Created shop \u2014 <URL>/apps/ada/shop\n\n";

INSTANTIATE_TEST_SUITE_P(
    Applications, DeployPreflight,
    testing::Values(
        Case{"ExistingApplicationAndDeployment",
             "",
             {},
             "",
             {"--app", "web", "--deployment", "main"},
             "",
             kCheckWeb,
             kStop,
             {"GET /cli/applications/web"}},
        Case{"NewDeploymentWithYes",
             "",
             {},
             "",
             {"--app", "web", "--deployment", "feature-x", "--yes"},
             "",
             kCheckWeb + kFeatureNote,
             kStop,
             {"GET /cli/applications/web"}},
        Case{"NewDeploymentAccepted",
             "",
             {},
             "",
             {"--app", "web", "--deployment", "feature-x"},
             "y\n",
             kCheckWeb + kFeatureNote + kFeatureQuestion,
             kStop,
             {"GET /cli/applications/web"}},
        Case{"NewDeploymentRefused",
             "",
             {},
             "",
             {"--app", "web", "--deployment", "feature-x"},
             "no\n",
             kCheckWeb + kFeatureNote + kFeatureQuestion,
             "zv: deployment \"feature-x\" not confirmed: nothing uploaded\n",
             {"GET /cli/applications/web"}},
        Case{"NewDeploymentFromTheProjectFileWithoutAnswer",
             "",
             {},
             "app: web\ndeployment: feature-x\n",
             {},
             "",
             kCheckWeb + kFeatureNote + kFeatureQuestion,
             kNoAnswer + "pass --deployment feature-x explicitly, or --yes to accept the detected name\n",
             {"GET /cli/applications/web"}},
        Case{"ApplicationWithoutDeployments",
             "",
             {},
             "",
             {"--app", "worker", "--org", "acme", "--deployment", "any"},
             "",
             "Checking worker on <URL>\u2026\n",
             kStop,
             {"GET /cli/applications/worker?org=acme"}},
        Case{"LetterCaseCounts",
             "",
             {},
             "",
             {"--app", "web", "--deployment", "Main"},
             "n\n",
             kCheckWeb + "\n\"web\" has no deployment called \"Main\" yet (it has: main, feature-login).\n"
                         "Start a new deployment \"Main\"? [Y/n] ",
             "zv: deployment \"Main\" not confirmed: nothing uploaded\n",
             {"GET /cli/applications/web"}},
        Case{"MissingWithOrgAndYes",
             "",
             {},
             "",
             {"--app", "shop", "--org", "ada", "--yes", "--deployment", "main"},
             "",
             kCheckShop + kCreatedInAda,
             kStop,
             {"GET /cli/applications/shop?org=ada", "POST /cli/applications"}},
        Case{"MissingOneEligibleOrganization",
             "",
             {},
             "",
             {"--app", "shop", "--deployment", "main"},
             "y\n",
             kCheckShop +
                 "Looking up your organizations\u2026\nCreate application \"shop\" in \"ada\"? [Y/n] " +
                 kCreatedInAda,
             kStop,
             {"GET /cli/applications/shop", "GET /cli/organizations", "POST /cli/applications"}},
        Case{"MissingOneEligibleOrganizationWithYes",
             "",
             {},
             "",
             {"--app", "shop", "--yes"},
             "",
             kCheckShop + "Looking up your organizations\u2026\n" + kCreatedInAda,
             kStop,
             {"GET /cli/applications/shop", "GET /cli/organizations", "POST /cli/applications"}},
        Case{"MissingTwoEligibleWithYes",
             kTwoEligible,
             {},
             "",
             {"--app", "shop", "--yes"},
             "",
             kCheckShop + "Looking up your organizations\u2026\n",
             kNoAnswer + "create it first, or pass --org and --yes to create \"shop\" automatically\n",
             {"GET /cli/applications/shop", "GET /cli/organizations"}},
        Case{"MissingTwoEligibleChosen",
             kTwoEligible,
             {},
             "",
             {"--app", "shop"},
             "2\ny\n",
             kCheckShop +
                 "Looking up your organizations\u2026\nWhich organization should it belong to?\n  1) ada\n"
                 "  2) lab\nChoose 1-2: Create application \"shop\" in \"lab\"? [Y/n] Creating shop in "
                 "lab\u2026\n[Z\u283FV] Created shop \u2014 <URL>/apps/lab/shop\n\n",
             kStop,
             {"GET /cli/applications/shop", "GET /cli/organizations", "POST /cli/applications"}},
        Case{"MissingNoEligibleOrganization",
             kNoneEligible,
             {},
             "",
             {"--app", "shop"},
             "y\n",
             kCheckShop + "Looking up your organizations\u2026\n",
             "zv: no organization to create \"shop\" in: you are not an owner or admin of any\n",
             {"GET /cli/applications/shop", "GET /cli/organizations"}},
        Case{"MissingAnsweredNo",
             "",
             {},
             "",
             {"--app", "shop"},
             "n\n",
             kCheckShop +
                 "Looking up your organizations\u2026\nCreate application \"shop\" in \"ada\"? [Y/n] ",
             "zv: no application \"shop\": nothing uploaded\n",
             {"GET /cli/applications/shop", "GET /cli/organizations"}},
        Case{"MissingWithoutAnswer",
             "",
             {},
             "",
             {"--app", "shop"},
             "",
             kCheckShop +
                 "Looking up your organizations\u2026\nCreate application \"shop\" in \"ada\"? [Y/n] ",
             kNoAnswer + "create \"shop\" first, or pass --yes to create it automatically\n",
             {"GET /cli/applications/shop", "GET /cli/organizations"}},
        Case{"AmbiguousSlug",
             "",
             {},
             "",
             {"--app", "api", "--deployment", "main"},
             "",
             "Checking api on <URL>\u2026\n",
             "zv: application \"api\" exists in several organizations; name one with org pass --org (one of: "
             "ada, "
             "acme)\n",
             {"GET /cli/applications/api"}},
        Case{"PlatformWithoutTheAPI",
             "",
             {"old,route=/cli*"},
             "",
             {"--app", "web", "--deployment", "main"},
             "",
             kCheckWeb,
             kNoCLI + kStop,
             {"GET /cli/applications/web"}},
        Case{"PlatformWithoutTheAPIAndAGate",
             "",
             {"old,route=/cli*"},
             "protection:\n  mode: token\n",
             {"--app", "web", "--deployment", "main"},
             "",
             kCheckWeb,
             kNoCLI + "zv: protection: <URL> has no /cli API, so the access gate in .zv.yml cannot be "
                      "applied \u2014 "
                      "nothing uploaded (remove `protection:` from .zv.yml to deploy without it)\n",
             {"GET /cli/applications/web"}}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    AccessGate, DeployPreflight,
    testing::Values(
        Case{"UnchangedNoRequest",
             "",
             {},
             "protection:\n  mode: none\n",
             {"--app", "web", "--deployment", "main"},
             "",
             kCheckWeb + "Access gate for main: none (unchanged)\n",
             kStop,
             {"GET /cli/applications/web"}},
        Case{"UnchangedZarvoAuth",
             "",
             {},
             "org: acme\nprotection:\n  mode: zarvo_auth\n",
             {"--app", "api", "--deployment", "main"},
             "",
             "Checking api on <URL>\u2026\nAccess gate for main: zarvo_auth (unchanged)\n",
             kStop,
             {"GET /cli/applications/api?org=acme"}},
        Case{"BasicAuthAlwaysSent",
             "",
             {},
             "protection:\n  mode: basic_auth\n  username: ada\n  password: pw-e2e-only\n",
             {"--app", "api", "--org", "ada", "--deployment", "main"},
             "",
             "Checking api on <URL>\u2026\nAccess gate for main: basic_auth (updated)\n",
             kStop,
             {"GET /cli/applications/api?org=ada",
              "PATCH /cli/applications/api/deployments/main/protection?org=ada"}},
        Case{"InheritRevertsToTheDefault",
             "",
             {},
             "protection:\n  mode: inherit\n",
             {"--app", "web", "--deployment", "main"},
             "",
             kCheckWeb + "Access gate for main: reverted to application default (none)\n",
             kStop,
             {"GET /cli/applications/web", "PATCH /cli/applications/web/deployments/main/protection"}},
        Case{"ZarvoAuthChanged",
             "",
             {},
             "protection:\n  mode: zarvo_auth\n",
             {"--app", "web", "--deployment", "main"},
             "",
             kCheckWeb + "Access gate for main: zarvo_auth (updated)\n",
             kStop,
             {"GET /cli/applications/web", "PATCH /cli/applications/web/deployments/main/protection"}},
        Case{"CapitalLetterRefused",
             "",
             {},
             "protection:\n  mode: Token\n",
             {"--app", "web", "--deployment", "main"},
             "",
             kCheckWeb,
             "zv: protection.mode \"Token\" in .zv.yml is not one of: none, basic_auth, token, zarvo_auth, "
             "inherit\n",
             {"GET /cli/applications/web"}},
        Case{"RefusedByThePlatform",
             "",
             {},
             "protection:\n  mode: basic_auth\n",
             {"--app", "web", "--deployment", "main"},
             "",
             kCheckWeb,
             "zv: protection: basic_auth needs a username and a password\n",
             {"GET /cli/applications/web", "PATCH /cli/applications/web/deployments/main/protection"}},
        Case{"PlatformUnavailable",
             "",
             {"unavailable,route=*/protection"},
             "protection:\n  mode: none\n",
             {"--app", "api", "--org", "ada", "--deployment", "main"},
             "",
             "Checking api on <URL>\u2026\n",
             "zv: protection: the platform is busy right now\n",
             {"GET /cli/applications/api?org=ada",
              "PATCH /cli/applications/api/deployments/main/protection?org=ada"}}),
    [](const auto& info) { return info.param.name; });

// The application made on the spot is named after its slug, in the organization
// picked; the global --org stays empty for the rest of the run.
TEST(DeployPreflightState, CreatedApplicationStays) {
  Platform p(kTwoEligible);
  p.creditAll();
  zvtest::TempDir home;
  home.write("compose.yaml", kCompose);
  home.write(".zv.yml", "");
  auto r = zvtest::RunProgram(ZV_BINARY,
                              zvOptions(p, home, {"deploy", "--app", "shop", "--detach"}).withStdin("2\n\n"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  bool found = false;
  const nlohmann::json state = p.state();
  for (const auto& a : state["applications"])
    if (a.value("slug", "") == "shop") {
      found = true;
      EXPECT_EQ(a.value("name", ""), "shop");
      EXPECT_EQ(a.value("organization", ""), "lab");
    }
  EXPECT_TRUE(found) << state.dump();
}

// A minted access-gate token is shown once on standard output and nowhere else:
// not on standard error, not in the platform's state, not in the run's files.
TEST(DeployAccessGate, NewTokenShownOnce) {
  Platform p;
  zvtest::TempDir home;
  home.write("compose.yaml", kCompose);
  home.write(".zv.yml", "protection:\n  mode: token\n");
  auto r =
      zvtest::RunProgram(ZV_BINARY, zvOptions(p, home, {"deploy", "--app", "web", "--deployment", "main", "-d"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::smatch m;
  const std::regex notice(
      "Access gate for main: token \\(updated\\)\nNew access-gate token \\(shown once \u2014 this will not "
      "be shown "
      "again\\):\n  (zvg_[0-9a-f]+)\nUploading ");
  ASSERT_TRUE(std::regex_search(r.out, m, notice)) << r.out;
  const std::string token = m[1];
  EXPECT_EQ(r.out.find(token), r.out.rfind(token));
  EXPECT_EQ(p.state().dump().find(token), std::string::npos);
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.path())) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(home.read(e.path().string()).value_or("").find(token), std::string::npos) << e.path();
  }
  EXPECT_EQ(p.requestLines(), (Lines{"GET /cli/applications/web",
                                     "PATCH /cli/applications/web/deployments/main/protection",
                                     "POST /applications/web/bundle"}));
}

// A gate needs a deployment name: on a detached HEAD there is none.
TEST(DeployAccessGate, DetachedHeadWithoutDeploymentName) {
  Platform p;
  zvtest::TempDir home;
  home.write("compose.yaml", kCompose);
  home.write(".git/HEAD", "0123456789abcdef0123456789abcdef01234567\n");
  home.write(".zv.yml", "app: web\nprotection:\n  mode: token\n");
  auto r = zvtest::RunProgram(ZV_BINARY, zvOptions(p, home, {"deploy"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("Deployment:"), std::string::npos) << r.out;
  EXPECT_EQ(r.err,
            "zv: protection: needs a deployment name \u2014 pass --deployment, set `deployment:` in .zv.yml, "
            "or run "
            "on a branch\n");
  EXPECT_EQ(p.requestLines(), Lines{"GET /cli/applications/web"});
}

// The password of a basic_auth gate goes to the platform only.
TEST(DeployAccessGate, PasswordNeverPrinted) {
  Platform p;
  zvtest::TempDir home;
  home.write("compose.yaml", kCompose);
  home.write(".zv.yml", "protection:\n  mode: basic_auth\n  username: ada\n  password: pw-e2e-only\n");
  for (const char* deployment : {"main", "nowhere"}) {
    auto r = zvtest::RunProgram(
        ZV_BINARY,
        zvOptions(p, home, {"deploy", "--app", "api", "--org", "ada", "--deployment", deployment, "-y", "-d"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("pw-e2e-only"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("pw-e2e-only"), std::string::npos) << r.err;
  }
  EXPECT_EQ(p.state().dump().find("pw-e2e-only"), std::string::npos);
}

// Without a token there is nothing to ask the platform: with no input to paste
// one from, the run stops at the token step and the platform hears nothing.
TEST(DeployPreflightToken, WithoutATokenNothingIsAsked) {
  Platform p;
  zvtest::TempDir home;
  home.write("compose.yaml", kCompose);
  home.write(".zv.yml", "protection:\n  mode: token\n");
  auto r = zvtest::RunProgram(
      ZV_BINARY,
      zvOptions(p, home, {"deploy", "--app", "web", "--deployment", "main"}).withEnv("ZV_TOKEN", ""));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("zv: no API token: run `zv login`, pass --token, set $ZV_TOKEN, or put `token:` in .zv.yml: ",
                        0),
            0u)
      << r.err;
  EXPECT_TRUE(p.requestLines().empty());
}

}  // namespace

namespace {

std::string crlfToLf(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
  return out;
}

// On a terminal the checks animate, the question waits for the typed answer,
// and the created application's page is a hyperlink labelled "open".
TEST(DeployPreflightTerminal, QuestionAnsweredAtTheTerminal) {
  Platform p;
  zvtest::TempDir home;
  home.write("compose.yaml", kCompose);
  home.write(".zv.yml", "");
  auto pty = zvtest::PtyChild::Start(ZV_BINARY, zvOptions(p, home, {"deploy", "--app", "shop", "--detach"}), 24,
                                     120);
  ASSERT_TRUE(pty->waitForOutput("Create application \"shop\" in \"ada\"? [Y/n] ")) << pty->output();
  pty->send("y\n");
  auto r = pty->wait();
  EXPECT_EQ(r.status, 0);
  const std::string out = crlfToLf(r.out);
  EXPECT_EQ(out.find("Checking shop on " + p.url() + "\u2026"), std::string::npos) << "animated, not plain";
  EXPECT_NE(out.find("Checking shop on " + p.url()), std::string::npos) << out;
  EXPECT_NE(out.find("\nNo application \"shop\" on " + p.url() + ".\n"), std::string::npos) << out;
  const std::string url = p.url() + "/apps/ada/shop";
  EXPECT_NE(out.find("Created shop \u2014 \033]8;;" + url +
                     "\033\\\033[1m\033[36m\033[4mopen\033[0m\033]8;;\033\\\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\nDeployment #1 queued \u2014 pending\n"), std::string::npos) << out;
  EXPECT_EQ(p.requestLines(), (Lines{"GET /cli/applications/shop", "GET /cli/organizations", "POST /cli/applications",
                                     "POST /applications/shop/bundle"}));
}

// Ctrl-C at a question ends the run at once: nothing is created or uploaded.
TEST(DeployPreflightTerminal, InterruptAtTheQuestion) {
  Platform p;
  zvtest::TempDir home;
  home.write("compose.yaml", kCompose);
  home.write(".zv.yml", "");
  auto pty = zvtest::PtyChild::Start(
      ZV_BINARY, zvOptions(p, home, {"deploy", "--app", "web", "--deployment", "new"}), 24, 120);
  ASSERT_TRUE(pty->waitForOutput("Start a new deployment \"new\"? [Y/n] ")) << pty->output();
  pty->send("\x03");
  auto r = pty->wait();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(crlfToLf(r.out).find("zv: cancelled\n"), std::string::npos) << r.out;
  EXPECT_EQ(p.requestLines(), Lines{"GET /cli/applications/web"});
}

}  // namespace
