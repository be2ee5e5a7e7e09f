// --json against the dev platform: each report's document and its members,
// standard output holding the document alone, the error document and its
// status, questions under --json with and without --yes, and `zv deploy --json`
// following the revision to the end.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/platform_child.h"
#include "tests/support/process.h"

namespace {

using zve2e::Platform;
using zve2e::zvOptions;
using Lines = std::vector<std::string>;
// Members in the order the document has them.
using json = nlohmann::ordered_json;

const Lines kFast = {"--step-ms", "20"};

// Standard output as one JSON document: one line, a trailing line feed, nothing else.
json document(const zvtest::RunResult& r) {
  EXPECT_FALSE(r.out.empty());
  if (r.out.empty()) return nullptr;
  EXPECT_EQ(r.out.back(), '\n') << r.out;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  EXPECT_EQ(r.out.find('\033'), std::string::npos) << r.out;
  return json::parse(r.out, nullptr, false);
}

std::string keys(const json& j) {
  std::string out;
  if (!j.is_object()) return "<not an object>";
  for (const auto& [k, v] : j.items()) out += (out.empty() ? "" : ",") + k;
  return out;
}

// Each report: its top-level members, the members of its first record (at
// path), and a few values that the seeded account fixes.
TEST(Json, EachReportsDocument) {
  Platform p("", {}, kFast);
  ASSERT_FALSE(p.url().empty());
  struct Case {
    Lines args;
    std::string top;
    std::string recordPath;  // JSON pointer of the first record, "" for the document itself
    std::string record;
    std::vector<std::pair<std::string, json>> values;  // JSON pointer, value
  } cases[] = {
      {{"version", "--json"},
       "version,commit,builtAt",
       "",
       "version,commit,builtAt",
       {{"/commit", "0a1b2c3"}}},
      {{"whoami", "--json"},
       "username,email,displayName,tokenLabel,tokenSource,endpoint",
       "",
       "username,email,displayName,tokenLabel,tokenSource,endpoint",
       {{"/username", "ada"},
        {"/tokenLabel", "devplatform"},
        {"/tokenSource", "environment"},
        {"/endpoint", p.url()}}},
      {{"apps", "--json"},
       "organizations",
       "/organizations/0",
       "slug,name,role,canCreateApplications,applications",
       {{"/organizations/0/slug", "ada"}, {"/organizations/1/slug", "acme"}}},
      {{"apps", "feature-login", "--json"},
       "organizations",
       "/organizations/0/applications/0",
       "slug,name,organization,isolationLevel,currentSequence,url,protection,deployments",
       {{"/organizations/0/applications/0/slug", "web"},
        {"/organizations/0/applications/0/deployments/0/name", "feature-login"},
        {"/organizations/0/applications/0/deployments/0/status", "failed"},
        {"/organizations/0/applications/0/deployments/0/sequence", 3}}},
      {{"balance", "--org", "ada", "--json"},
       "organizations",
       "/organizations/0",
       "organization,balanceCents,allowsNegativeBalance,warning,debits,burnCentsPerHour,runwaySeconds,hours",
       {{"/organizations/0/organization", "ada"},
        {"/organizations/0/balanceCents", 1250},
        {"/organizations/0/hours", 24}}},
      {{"limits", "--org", "ada", "--json"},
       "organizations",
       "/organizations/0",
       "organization,tier,tierLabel,tierDescription,ceilings,usage,capabilities,supportUrl",
       {{"/organizations/0/tier", "hobby"}}},
      {{"service", "list", "--json"},
       "services",
       "/services/0",
       "slug,organization,engine,state,applications,usageBytes,failureReason,warning,retiredAt,"
       "restorableUntil",
       {{"/services/0/slug", "pg-main"}, {"/services/0/engine", "postgres:17"}}},
      {{"service", "show", "pg-main", "--json"},
       "service",
       "/service",
       "slug,organization,engine,state,applications,usageBytes,failureReason,warning,retiredAt,"
       "restorableUntil",
       {{"/service/applications", json::array({"web"})}}},
      {{"service", "engines", "--json"},
       "engines",
       "/engines/0",
       "engine,kind,version,status,deprecated,default",
       {{"/engines/0/engine", "postgres:17"}, {"/engines/0/default", true}}},
      {{"token", "list", "--json"},
       "tokens",
       "/tokens/0",
       "id,label,preview,organization,application,createdAt,lastUsedAt,expiresAt,revokedAt",
       {{"/tokens/0/id", "tok_seed"}, {"/tokens/0/organization", nullptr}}},
      {{"stop", "main", "--app", "web", "--json"},
       "application,deployment,revisions",
       "/revisions/0",
       "id,sequence",
       {{"/application", "web"}, {"/deployment", "main"}, {"/revisions/0/sequence", 2}}},
      {{"start", "main", "--app", "web", "--json"},
       "application,deployment,revision,status,url,endpoints,detached",
       "/endpoints/0",
       "service,protocol,host,port,targetPort,assigned,edgeRouted,url,hostUnknownReason",
       {{"/revision/sequence", 2}, {"/status", "running"}, {"/detached", false}}},
  };
  for (const auto& c : cases) {
    const std::string name = testing::PrintToString(c.args);
    auto r = zve2e::runZv(p, c.args);
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_EQ(r.err, "") << name;
    json doc = document(r);
    ASSERT_FALSE(doc.is_discarded()) << name << ": " << r.out;
    EXPECT_EQ(keys(doc), c.top) << name;
    EXPECT_EQ(keys(doc.value(json::json_pointer(c.recordPath), json())), c.record) << name;
    for (const auto& [ptr, want] : c.values)
      EXPECT_EQ(doc.value(json::json_pointer(ptr), json("<missing>")), want) << name << " " << ptr;
  }
}

// The secret of a new token is in the document and nowhere else on standard
// output; the one-time notice stays on standard error.
TEST(Json, TokenCreateAndRotateCarryTheSecret) {
  Platform p;
  ASSERT_FALSE(p.url().empty());
  auto r = zve2e::runZv(p, {"token", "create", "--org", "ada", "--label", "ci", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  json doc = document(r);
  EXPECT_EQ(keys(doc), "token");
  EXPECT_EQ(keys(doc["token"]),
            "id,label,preview,organization,application,createdAt,lastUsedAt,expiresAt,revokedAt,secret");
  EXPECT_EQ(doc["token"].value("label", ""), "ci");
  EXPECT_EQ(doc["token"].value("organization", ""), "ada");
  EXPECT_TRUE(doc["token"].value("secret", "").starts_with("zvt_")) << r.out;
  EXPECT_NE(r.err.find("This is the only time the token is shown."), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(doc["token"].value("secret", "?")), std::string::npos) << r.err;

  auto rot = zve2e::runZv(p, {"token", "rotate", "tok_ci", "--json"});
  EXPECT_EQ(rot.status, 0) << rot.err;
  json rotated = document(rot);
  EXPECT_EQ(keys(rotated), "replaces,token");
  EXPECT_EQ(rotated.value("replaces", ""), "tok_ci");
  EXPECT_EQ(rotated["token"].value("label", ""), "ci-deploy");
  EXPECT_EQ(rotated["token"].value("application", ""), "web");
}

// A failure: the message on standard error as always, the error document on
// standard output, the same status.
TEST(Json, TheErrorDocument) {
  Platform p;
  ASSERT_FALSE(p.url().empty());
  struct Case {
    Lines args;
    std::string message;
  } cases[] = {
      {{"apps", "nothing-like-it", "--json"}, "nothing matching \"nothing-like-it\""},
      {{"service", "show", "no-such-service", "--json"}, ""},
      {{"start", "main", "--app", "web", "--json"}, "deployment \"main\" is already running"},
      // The parser's own failures answer in JSON too when --json was asked for.
      {{"apps", "--json", "--bogus"}, "unknown flag: --bogus"},
      {{"login", "--json"}, "unknown flag: --json"},
  };
  for (const auto& c : cases) {
    const std::string name = testing::PrintToString(c.args);
    auto r = zve2e::runZv(p, c.args);
    EXPECT_EQ(r.status, 1) << name;
    ASSERT_TRUE(r.err.starts_with("zv: ")) << name << ": " << r.err;
    const std::string message = r.err.substr(4, r.err.size() - 5);
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message) << name;
    }
    json doc = document(r);
    EXPECT_EQ(doc, (json{{"error", {{"message", message}, {"status", 1}}}})) << name << ": " << r.out;
  }
  // Without --json nothing is added.
  auto r = zve2e::runZv(p, {"apps", "nothing-like-it"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("{\"error\""), std::string::npos) << r.out;
}

class JsonDeploy : public testing::Test {
 protected:
  void SetUp() override {
    home_.write("compose.yaml",
                "name: demo\nservices:\n  web:\n    build: ./web\n    ports: [\"8080:8080\"]\n");
    home_.write("web/Dockerfile", "FROM scratch\nCOPY . /\n");
    home_.write("web/index.html", "hello\n");
  }
  zvtest::RunResult zv(const Platform& p, Lines args, const std::string& input = "") {
    return zvtest::RunProgram(ZV_BINARY, zvOptions(p, home_, std::move(args)).withStdin(input));
  }
  zvtest::TempDir home_;
};

// The whole watch runs, and standard output gets only the final document:
// no plan, no spinner, no queued line, no endpoints table.
TEST_F(JsonDeploy, FollowsTheRevisionAndPrintsOnlyTheOutcome) {
  Platform p("", {}, kFast);
  ASSERT_FALSE(p.url().empty());
  auto r = zv(p, {"deploy", "--app", "fresh", "--org", "ada", "--deployment", "main", "--yes", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  json doc = document(r);
  EXPECT_EQ(keys(doc), "application,deployment,revision,status,url,endpoints,detached");
  EXPECT_EQ(doc.value("application", ""), "fresh");
  EXPECT_EQ(doc.value("deployment", ""), "main");
  EXPECT_EQ(doc["revision"].value("sequence", 0), 1);
  EXPECT_TRUE(doc["revision"].value("id", "").starts_with("rev_")) << r.out;
  EXPECT_EQ(doc.value("status", ""), "running");
  EXPECT_EQ(doc.value("url", ""), p.url() + "/apps/ada/fresh/revisions/1");
  ASSERT_EQ(doc["endpoints"].size(), 1u) << r.out;
  EXPECT_EQ(doc["endpoints"][0].value("service", ""), "web");
  EXPECT_EQ(doc.value("detached", true), false);
}

TEST_F(JsonDeploy, DetachedSaysSo) {
  Platform p("", {}, kFast);
  auto r = zv(p, {"deploy", "--app", "web", "--deployment", "main", "--detach", "--force", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  json doc = document(r);
  EXPECT_EQ(doc.value("detached", false), true);
  EXPECT_EQ(doc.value("status", ""), "pending");
  EXPECT_EQ(doc["endpoints"], json::array());
}

// A question --json would need answered fails as on a closed standard input,
// even with answers waiting there; --yes answers it.
TEST_F(JsonDeploy, AQuestionIsNeverAsked) {
  Platform p("", {}, kFast);
  const std::string noAnswer =
      "no answer available (stdin is empty or closed) \u2014 create \"fresh\" first, or pass --yes to create "
      "it "
      "automatically";
  auto r = zv(p, {"deploy", "--app", "fresh", "--org", "ada", "--deployment", "main", "--json"}, "y\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zv: " + noAnswer + "\n");
  EXPECT_EQ(document(r), (json{{"error", {{"message", noAnswer}, {"status", 1}}}}));
  for (const auto& l : p.requestLines()) EXPECT_EQ(l.find("bundle"), std::string::npos) << l;

  auto yes = zv(
      p, {"deploy", "--app", "fresh", "--org", "ada", "--deployment", "main", "--detach", "--yes", "--json"});
  EXPECT_EQ(yes.status, 0) << yes.err;
  EXPECT_EQ(document(yes).value("application", ""), "fresh");
}

// A failed rollout: the error document carries the failure and its status.
TEST_F(JsonDeploy, AFailedRolloutIsTheErrorDocument) {
  Platform p("", {}, kFast);
  home_.write("compose.yaml",
              "name: demo\nservices:\n  web:\n    build: ./web\n    ports: "
              "[\"8080:8080\"]\nx-devplatform-fail: build\n");
  auto r = zv(p, {"deploy", "--app", "fresh", "--org", "ada", "--deployment", "main", "--yes", "--json"});
  EXPECT_EQ(r.status, 1) << r.err;
  json doc = document(r);
  ASSERT_TRUE(doc.contains("error")) << r.out;
  EXPECT_EQ(doc["error"].value("status", 0), 1);
  EXPECT_EQ("zv: " + doc["error"].value("message", "") + "\n", r.err);
}

TEST_F(JsonDeploy, ADryRunNamesWhatItWouldDeploy) {
  Platform p("", {}, kFast);
  auto r = zv(p, {"deploy", "--app", "web", "--deployment", "main", "--dry-run", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(document(r), (json{{"application", "web"}, {"deployment", "main"}, {"dryRun", true}}));
  EXPECT_EQ(p.requestLines(), Lines{});
}

}  // namespace

namespace {

// Help is for a person: --json beside --help leaves it as it is.
TEST(Json, HelpStaysText) {
  Platform p;
  auto r = zve2e::runZv(p, {"apps", "--json", "--help"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Prints every organization you belong to")) << r.out;
  EXPECT_EQ(p.requestLines(), Lines{});
}

}  // namespace
