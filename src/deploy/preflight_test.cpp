#include "deploy/preflight.h"

#include <gtest/gtest.h>

#include "base/io.h"
#include "cli/deploy.h"
#include "cli/prompt.h"
#include "cli/root.h"
#include "zvclient/client/test_server.h"

namespace zv::deploy {
namespace {

using zvclient::client::Application;
using zvclient::client::Deployment;
using zvclient::client::testing::FakePlatform;

constexpr const char* kWeb =
    R"({"slug":"web","organization":"ada","url":"https://z.example/apps/web",)"
    R"("deployments":[{"name":"main"},{"name":"staging"}],"protection":{"mode":"none"}})";
constexpr const char* kOrgs =
    R"({"organizations":[{"slug":"ada","canCreateApplications":true},)"
    R"({"slug":"acme","canCreateApplications":false},{"slug":"zeta","canCreateApplications":true}]})";
constexpr const char* kCreated =
    R"({"slug":"shop","organization":"zeta","url":"https://z.example/apps/shop"})";

// One command on in-memory streams, against a fake platform.
class PreflightTest : public testing::Test {
 protected:
  FakePlatform fake_;
  zvclient::client::Client client_ = fake_.client();
  std::unique_ptr<base::StringReader> raw_;
  std::unique_ptr<cli::BufferedReader> in_;
  base::StringWriter out_, err_;
  cli::Command cmd_{"deploy", "deploy"};
  cli::Settings settings_;

  void SetUp() override {
    settings_.endpoint = fake_.url();
    answers("");
  }
  // What standard input holds for the questions.
  void answers(std::string text) {
    raw_ = std::make_unique<base::StringReader>(std::move(text));
    in_ = std::make_unique<cli::BufferedReader>(*raw_);
    cmd_.SetIO({in_.get(), &out_, &err_});
  }
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    for (const auto& r : fake_.requests()) lines.push_back(r.method + " " + r.target);
    return lines;
  }
  base::Result<std::optional<Application>> run(const std::string& app, const std::string& deployment) {
    return preflight(cli::deployRun(cmd_, settings_), base::Context::Background(), client_, app, deployment);
  }
};

TEST_F(PreflightTest, KnownApplicationAndDeploymentOnlyShowTheSpinner) {
  fake_.on("GET /cli/applications/web", 200, kWeb);
  auto got = run("web", "main");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Slug, "web");
  EXPECT_EQ(out_.str(), "Checking web on " + fake_.url() + "\u2026\n");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(PreflightTest, TheOrganizationGoesWithTheQuestion) {
  settings_.org = "ada";
  fake_.on("GET /cli/applications/web?org=ada", 200, kWeb);
  ASSERT_TRUE(run("web", "").ok());
  EXPECT_EQ(requests(), std::vector<std::string>{"GET /cli/applications/web?org=ada"});
}

TEST_F(PreflightTest, PlatformWithoutTheAPIIsANoteAndNoRecord) {
  fake_.on("GET /cli/applications/web", 404, "404 page not found");
  auto got = run("web", "main");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(err_.str(),
            "note: " + fake_.url() +
                " has no /cli API \u2014 skipping the pre-upload checks (upgrade the platform to be asked "
                "about new applications and deployments)\n");
}

TEST_F(PreflightTest, AmbiguousSlugNamesTheOrganizations) {
  fake_.on("GET /cli/applications/api", 409,
           R"({"error":"application \"api\" exists in several organizations;","organizations":["a","b"]})");
  auto got = run("api", "main");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "application \"api\" exists in several organizations; pass --org (one of: a, b)");
  EXPECT_NE(base::as<zvclient::client::APIError>(got.error()), nullptr);
}

TEST_F(PreflightTest, OtherFailuresComeBackUnchanged) {
  fake_.on("GET /cli/applications/web", 409, R"({"error":"busy"})");
  auto got = run("web", "main");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "busy");
  fake_.on("GET /cli/applications/web", 503, R"({"error":"down for maintenance"})");
  EXPECT_EQ(run("web", "main").error().message(), "down for maintenance");
}

TEST_F(PreflightTest, MissingApplicationWithOrgAndYesIsCreatedWithoutLookup) {
  settings_.org = "zeta";
  settings_.yes = true;
  fake_.on("GET /cli/applications/shop?org=zeta", 404, R"({"error":"no application \"shop\""})");
  fake_.on("POST /cli/applications", 201, kCreated);
  auto got = run("shop", "main");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ((*got)->Slug, "shop");
  EXPECT_EQ(requests(),
            (std::vector<std::string>{"GET /cli/applications/shop?org=zeta", "POST /cli/applications"}));
  EXPECT_EQ(fake_.last().body, R"({"name":"shop","organization":"zeta","slug":"shop"})");
  EXPECT_EQ(out_.str(), "Checking shop on " + fake_.url() + "\u2026\n\nNo application \"shop\" on " +
                            fake_.url() +
                            ".\nCreating shop in zeta\u2026\n[Z\u283FV] Created shop \u2014 "
                            "https://z.example/apps/shop\n\n");
  // The choice was for this creation only.
  EXPECT_EQ(settings_.org, "zeta");
}

TEST_F(PreflightTest, ChosenOrganizationThenConfirmationFromOneWrite) {
  fake_.on("GET /cli/applications/shop", 404, R"({"error":"no application \"shop\""})");
  fake_.on("GET /cli/organizations", 200, kOrgs);
  fake_.on("POST /cli/applications", 201, kCreated);
  answers("2\n\n");
  auto got = run("shop", "");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(fake_.last().body, R"({"name":"shop","organization":"zeta","slug":"shop"})");
  EXPECT_NE(out_.str().find(
                "Looking up your organizations\u2026\nWhich organization should it belong to?\n  1) ada\n"
                "  2) zeta\nChoose 1-2: Create application \"shop\" in \"zeta\"? [Y/n] Creating shop in "
                "zeta\u2026\n"),
            std::string::npos)
      << out_.str();
  EXPECT_EQ(settings_.org, "");
}

struct RefusalCase {
  const char* name;
  const char* orgs;  // answer of GET /cli/organizations
  bool yes;
  const char* input;
  const char* want;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class CreationRefusal : public PreflightTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(CreationRefusal, NothingIsCreated) {
  const RefusalCase& c = GetParam();
  settings_.yes = c.yes;
  answers(c.input);
  fake_.on("GET /cli/applications/shop", 404, R"({"error":"no application \"shop\""})");
  fake_.on("GET /cli/organizations", 200, c.orgs);
  auto got = run("shop", "main");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), c.want);
  for (const auto& line : requests()) EXPECT_EQ(line.rfind("POST", 0), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CreationRefusal,
    testing::Values(
        RefusalCase{"NoEligibleOrganization",
                    R"({"organizations":[{"slug":"acme","canCreateApplications":false}]})", false, "y\n",
                    "no organization to create \"shop\" in: you are not an owner or admin of any"},
        RefusalCase{
            "TwoEligibleWithYes", kOrgs, true, "",
            "no answer available (stdin is empty or closed) \u2014 create it first, or pass --org and --yes "
            "to create \"shop\" automatically"},
        RefusalCase{"ChoiceOutOfRange", kOrgs, false, "3\n", "\"3\" is not one of 1-2"},
        RefusalCase{"AnsweredNo", R"({"organizations":[{"slug":"ada","canCreateApplications":true}]})", false,
                    "n\n", "no application \"shop\": nothing uploaded"},
        RefusalCase{
            "ClosedInput", R"({"organizations":[{"slug":"ada","canCreateApplications":true}]})", false, "",
            "no answer available (stdin is empty or closed) \u2014 create \"shop\" first, or pass --yes to "
            "create it automatically"}),
    [](const auto& info) { return info.param.name; });

TEST_F(PreflightTest, EligibleOrganizationsKeepThePlatformsOrder) {
  fake_.on("GET /cli/organizations", 200, kOrgs);
  auto got = eligibleOrganizations(base::Context::Background(), client_);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (std::vector<std::string>{"ada", "zeta"}));
  fake_.on("GET /cli/organizations", 500, R"({"error":"boom"})");
  EXPECT_EQ(eligibleOrganizations(base::Context::Background(), client_).error().message(), "boom");
}

struct NewDeploymentCase {
  const char* name;
  std::vector<std::string> existing;
  std::string deployment;
  bool yes;
  const char* input;
  std::string out;   // printed
  std::string want;  // error message, "" for none
};

void PrintTo(const NewDeploymentCase& c, std::ostream* os) { *os << c.name; }

class NewDeployment : public PreflightTest, public testing::WithParamInterface<NewDeploymentCase> {};

TEST_P(NewDeployment, AsksOnlyForANameNeverUsed) {
  const NewDeploymentCase& c = GetParam();
  settings_.yes = c.yes;
  answers(c.input);
  Application app;
  app.Slug = "web";
  for (const auto& n : c.existing) {
    Deployment d;
    d.Name = n;
    app.Deployments.push_back(d);
  }
  auto st = confirmNewDeployment(cli::deployRun(cmd_, settings_), app, c.deployment);
  EXPECT_EQ(st.ok() ? "" : st.error().message(), c.want);
  EXPECT_EQ(out_.str(), c.out);
}

const std::string kFeatureNote =
    "\n\"web\" has no deployment called \"feature-x\" yet (it has: main, staging).\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, NewDeployment,
    testing::Values(
        NewDeploymentCase{"EmptyName", {"main"}, "", false, "", "", ""},
        NewDeploymentCase{"NoDeploymentsYet", {}, "anything", false, "", "", ""},
        NewDeploymentCase{"ExactName", {"main", "staging"}, "staging", false, "", "", ""},
        NewDeploymentCase{"Accepted",
                          {"main", "staging"},
                          "feature-x",
                          false,
                          "\n",
                          kFeatureNote + "Start a new deployment \"feature-x\"? [Y/n] ",
                          ""},
        NewDeploymentCase{"YesAsksNothing", {"main", "staging"}, "feature-x", true, "", kFeatureNote, ""},
        NewDeploymentCase{"Refused",
                          {"main", "staging"},
                          "feature-x",
                          false,
                          "n\n",
                          kFeatureNote + "Start a new deployment \"feature-x\"? [Y/n] ",
                          "deployment \"feature-x\" not confirmed: nothing uploaded"},
        NewDeploymentCase{"ClosedInput",
                          {"main", "staging"},
                          "feature-x",
                          false,
                          "",
                          kFeatureNote + "Start a new deployment \"feature-x\"? [Y/n] ",
                          "no answer available (stdin is empty or closed) \u2014 pass --deployment feature-x "
                          "explicitly, or --yes to accept the detected name"},
        NewDeploymentCase{"LetterCaseCounts",
                          {"main"},
                          "Main",
                          false,
                          "y\n",
                          "\n\"web\" has no deployment called \"Main\" yet (it has: main).\n"
                          "Start a new deployment \"Main\"? [Y/n] ",
                          ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zv::deploy
