// `zv apps` against the dev platform: the seeded account and accounts set up
// per case through a state file, piped and on a pseudo-terminal.
#include <signal.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/e2e/platform_child.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

// The smallest state file the dev platform loads; members left out take
// their defaults.
std::string stateJSON(const std::string& orgs, const std::string& apps) {
  return R"({"identity":{"username":"ada","email":"ada@example.com","displayName":"Ada"},)"
         R"("organizations":[)" +
         orgs + R"(],"applications":[)" + apps + R"(],"services":[],"engines":[],"tokens":[]})";
}

using zve2e::expectSeededTokenAndJSON;
using zve2e::kToken;
using zve2e::Platform;
using zve2e::runZv;
using zve2e::zvOptions;
using Lines = std::vector<std::string>;

// What `zv apps` asks the seeded platform (five applications, three a page).
const Lines kSeededRequests = {"GET /cli/organizations", "GET /cli/applications?deployments=1",
                               "GET /cli/applications?deployments=1&page=2"};
// What it asks a platform with one page of applications.
const Lines kOnePageRequests = {"GET /cli/organizations", "GET /cli/applications?deployments=1"};

std::string crlfToLf(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
  return out;
}

constexpr const char* kFetching = "Fetching your organizations\u2026\n";

const std::string kSeededTree =
    "ada  (owner)\n"
    "├── api  (seq 1)\n"
    "│   └── main  running (#1)\n"
    "├── blog  (seq 1)\n"
    "│   └── main  running (#1)\n"
    "└── web  (seq 2)\n"
    "    ├── feature-login  failed (#3)\n"
    "    │   the build of service web failed at step 4/7 (RUN npm ci): npm ERR! code\n"
    "    │   ERESOLVE — npm could not resolve the dependency tree because\n"
    "    │   react-dom@18.2.0 requires a peer react@^18.2.0 while the project pins\n"
    "    │   react@17.0.2; fix the versions and deploy again\n"
    "    │   bld-7f3a9c — https://zarvo.example/failures/bld-7f3a9c\n"
    "    └── main  running (#2)\n"
    "acme  (member)\n"
    "├── api  (seq 4)\n"
    "│   └── main  built (#4)\n"
    "│       stopped by ada\n"
    "└── worker\n";

TEST(AppsSeeded, PipedPrintsThePlainSpinnerLineThenTheTree) {
  Platform p;
  ASSERT_FALSE(p.url().empty());
  auto r = runZv(p, {"apps"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kFetching + kSeededTree);
  EXPECT_EQ(r.out.find('\033'), std::string::npos);
  EXPECT_EQ(p.requestLines(), kSeededRequests);
  expectSeededTokenAndJSON(p);
}

TEST(AppsSeeded, WithoutDeploymentsListsApplicationsOnly) {
  Platform p;
  auto r = runZv(p, {"apps", "--deployments=false"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kFetching) +
                       "ada  (owner)\n"
                       "├── api  (seq 1)\n"
                       "├── blog  (seq 1)\n"
                       "└── web  (seq 2)\n"
                       "acme  (member)\n"
                       "├── api  (seq 4)\n"
                       "└── worker\n");
  EXPECT_EQ(p.requestLines(),
            (Lines{"GET /cli/organizations", "GET /cli/applications", "GET /cli/applications?page=2"}));
  expectSeededTokenAndJSON(p);
}

TEST(AppsSeeded, OnATerminalAnimatesThenPrintsTheTreeWithLinks) {
  Platform p;
  zvtest::TempDir home;
  auto pty = zvtest::PtyChild::Start(ZV_BINARY, zvOptions(p, home, {"apps"}), 24, 100);
  auto r = pty->wait();
  EXPECT_EQ(r.status, 0);
  std::string out = crlfToLf(r.out);
  EXPECT_EQ(out.find("\u2026"), std::string::npos) << "no plain spinner line on a terminal";
  const std::string clear = "\r\033[K";
  auto last = out.rfind(clear);
  ASSERT_NE(last, std::string::npos) << out;
  EXPECT_NE(out.find("Fetching"), std::string::npos);
  const std::string url = "https://zarvo.example/failures/bld-7f3a9c";
  std::string linked = kSeededTree;
  linked.replace(linked.find(url), url.size(),
                 "\033]8;;" + url + "\033\\\033[1m\033[36m\033[4m" + url + "\033[0m\033]8;;\033\\");
  EXPECT_EQ(out.substr(last + clear.size()), linked);
  EXPECT_EQ(p.requestLines(), kSeededRequests);
}

TEST(AppsSeeded, NoColorOnATerminalKeepsLinksPlain) {
  Platform p;
  zvtest::TempDir home;
  auto pty = zvtest::PtyChild::Start(ZV_BINARY, zvOptions(p, home, {"apps", "web"}).withEnv("NO_COLOR", "1"),
                                     24, 100);
  auto r = pty->wait();
  EXPECT_EQ(r.status, 0);
  std::string out = crlfToLf(r.out);
  EXPECT_EQ(out.find("\033]8;;"), std::string::npos);
  EXPECT_NE(out.find("    │   bld-7f3a9c — https://zarvo.example/failures/bld-7f3a9c\n"), std::string::npos)
      << out;
  EXPECT_EQ(p.requestLines(), kSeededRequests);
}

// One organization "acme" with blog (no sequence; main failed with a failure
// record) and shop (sequence 12; staging and main), plus an organization
// without applications.
std::string acmeState(const std::string& blogReason = "") {
  std::string orgs = R"({"slug":"acme","name":"Acme Corp","role":"owner"},)"
                     R"({"slug":"empty","name":"Empty Co","role":"member"})";
  std::string apps =
      R"({"slug":"shop","name":"Shop","organization":"acme","currentSequence":12,)"
      R"("deployments":[{"name":"staging"},{"name":"main"}],)"
      R"("revisions":[{"id":"r11","deployment":"main","sequence":11,"status":"running","running":true},)"
      R"({"id":"r12","deployment":"staging","sequence":12,"status":"running","running":true}]},)"
      R"({"slug":"blog","name":"Blog","organization":"acme","deployments":[{"name":"main"}],)"
      R"("revisions":[{"id":"r3","deployment":"main","sequence":3,"status":"failed","statusReason":")" +
      blogReason +
      R"(","failure":{"reference":"bld-1a2b","url":"https://zarvo.example/failures/bld-1a2b"}}]})";
  return stateJSON(orgs, apps);
}

const std::string kAcmeTree =
    "acme  (owner)\n"
    "├── blog\n"
    "│   └── main  failed (#3)\n"
    "│       bld-1a2b — https://zarvo.example/failures/bld-1a2b\n"
    "└── shop  (seq 12)\n"
    "    ├── main  running (#11)\n"
    "    └── staging  running (#12)\n"
    "empty  (member)\n"
    "└── (no applications)\n";

TEST(AppsTree, ApplicationsBySlugDeploymentsByNameAndAnOrganizationWithoutApplications) {
  Platform p(acmeState());
  ASSERT_FALSE(p.url().empty());
  auto r = runZv(p, {"apps"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kFetching + kAcmeTree);
  EXPECT_EQ(p.requestLines(), kOnePageRequests);
  expectSeededTokenAndJSON(p);
}

struct FilterCase {
  const char* name;
  const char* filter;
  std::string tree;
};

class AppsFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(AppsFilter, KeepsMatchesWithWhatTheyHangOff) {
  Platform p(acmeState());
  auto r = runZv(p, {"apps", GetParam().filter});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kFetching + GetParam().tree);
  // The filter is applied here, not sent.
  EXPECT_EQ(p.requestLines(), kOnePageRequests);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, AppsFilter,
    ::testing::Values(FilterCase{"DeploymentName", "STAG",
                                 "acme  (owner)\n"
                                 "└── shop  (seq 12)\n"
                                 "    └── staging  running (#12)\n"},
                      FilterCase{"OrganizationSlug", "acme",
                                 "acme  (owner)\n"
                                 "├── blog\n"
                                 "│   └── main  failed (#3)\n"
                                 "│       bld-1a2b — https://zarvo.example/failures/bld-1a2b\n"
                                 "└── shop  (seq 12)\n"
                                 "    ├── main  running (#11)\n"
                                 "    └── staging  running (#12)\n"},
                      FilterCase{"OrganizationName", "corp",
                                 "acme  (owner)\n"
                                 "├── blog\n"
                                 "│   └── main  failed (#3)\n"
                                 "│       bld-1a2b — https://zarvo.example/failures/bld-1a2b\n"
                                 "└── shop  (seq 12)\n"
                                 "    ├── main  running (#11)\n"
                                 "    └── staging  running (#12)\n"},
                      FilterCase{"ApplicationName", " Sho ",
                                 "acme  (owner)\n"
                                 "└── shop  (seq 12)\n"
                                 "    ├── main  running (#11)\n"
                                 "    └── staging  running (#12)\n"},
                      FilterCase{"DeploymentInTwoApplications", "main",
                                 "acme  (owner)\n"
                                 "├── blog\n"
                                 "│   └── main  failed (#3)\n"
                                 "│       bld-1a2b — https://zarvo.example/failures/bld-1a2b\n"
                                 "└── shop  (seq 12)\n"
                                 "    └── main  running (#11)\n"},
                      FilterCase{"EmptyOrganizationByName", "empty",
                                 "empty  (member)\n"
                                 "└── (no applications)\n"},
                      FilterCase{"OnlyBlanks", "   ", kAcmeTree}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppsTree, AFilterMatchingNothingFailsNamingItAsTyped) {
  Platform p(acmeState());
  auto r = runZv(p, {"apps", "No\tSuch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kFetching);
  EXPECT_EQ(r.err, "zv: nothing matching \"No\\tSuch\"\n");
}

TEST(AppsTree, ALongStatusReasonWrapsAt72BytesUnderOneContinuation) {
  std::string reasonText;
  std::vector<std::string> lines(1);
  for (int i = 1; i <= 100; ++i) {
    std::string word = fmt::format("word{:03}", i);  // 7 bytes: nine words fill 71 of 72
    reasonText += (i > 1 ? " " : "") + word;
    if (lines.back().size() + 1 + word.size() > 72) lines.emplace_back();
    lines.back() += (lines.back().empty() ? "" : " ") + word;
  }
  ASSERT_EQ(lines.size(), 12u);
  Platform p(acmeState(reasonText));
  auto r = runZv(p, {"apps", "blog"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string want = std::string(kFetching) + "acme  (owner)\n└── blog\n    └── main  failed (#3)\n";
  for (const auto& l : lines) {
    EXPECT_LE(l.size(), 72u);
    want += "        " + l + "\n";
  }
  want += "        bld-1a2b — https://zarvo.example/failures/bld-1a2b\n";
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(p.requestLines(), kOnePageRequests);
}

TEST(AppsTree, NoOrganizationsSaysSoAndSucceeds) {
  Platform p(stateJSON("", ""));
  auto r = runZv(p, {"apps"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kFetching + ("No organizations on " + p.url() + "\n"));
  EXPECT_EQ(p.requestLines(), kOnePageRequests);
  expectSeededTokenAndJSON(p);
}

TEST(AppsTree, NoOrganizationsWithAFilterIsNothingMatching) {
  Platform p(stateJSON("", ""));
  auto r = runZv(p, {"apps", "web"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zv: nothing matching \"web\"\n");
}

class AppsOldPlatform : public ::testing::TestWithParam<const char*> {};

TEST_P(AppsOldPlatform, SaysTheCommandNeedsANewerPlatform) {
  Platform p("", {std::string("old,route=") + GetParam()});
  auto r = runZv(p, {"apps"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kFetching);
  EXPECT_EQ(r.err, "zv: " + p.url() + " has no /cli API — `zv apps` needs a newer platform\n");
  auto got = p.requests();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().target.substr(0, got.back().target.find('?')), GetParam());
  EXPECT_EQ(got.back().fault, "old");
}

INSTANTIATE_TEST_SUITE_P(Routes, AppsOldPlatform,
                         ::testing::Values("/cli/organizations", "/cli/applications"));

TEST(AppsFailures, AnExplainedRefusalIsPrintedAsTheServerWroteIt) {
  Platform p("", {"unavailable,route=/cli/applications"});
  auto r = runZv(p, {"apps"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kFetching);
  EXPECT_EQ(r.err, "zv: the platform is busy right now\n");
}

TEST(AppsFailures, MissingTokenFailsBeforeAnyRequest) {
  Platform p("", {"unavailable"});
  zvtest::TempDir home;
  auto opts = zvOptions(p, home, {"apps"});
  opts.env.erase("ZV_TOKEN");
  auto r = zvtest::RunProgram(ZV_BINARY, opts.withoutEnv("ZV_TOKEN"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "zv: no API token: run `zv login`, pass --token, set $ZV_TOKEN, or put `token:` in .zv.yml\n");
  EXPECT_EQ(p.requestLines(), Lines{});
}

TEST(AppsFailures, MoreThanOneFilterIsRefused) {
  Platform p;
  auto r = runZv(p, {"apps", "web", "api"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("zv: ", 0), 0u) << r.err;
}

}  // namespace
