#include "cli/apps.h"

#include <locale>

#include <gtest/gtest.h>

#include "base/io.h"
#include "base/text.h"
#include "tests/support/process.h"
#include "zvclient/client/client.h"

namespace zv::cli {
namespace {

using zvclient::client::Application;
using zvclient::client::Deployment;
using zvclient::client::Failure;
using zvclient::client::Organization;

Deployment dep(std::string name, std::string status = "", int64_t seq = 0, std::string reason = "",
               std::optional<Failure> failure = std::nullopt) {
  Deployment d;
  d.Name = std::move(name);
  d.Status = std::move(status);
  d.Sequence = seq;
  d.StatusReason = std::move(reason);
  d.Failure = std::move(failure);
  return d;
}

Application app(std::string org, std::string slug, std::string name, std::optional<int64_t> seq,
                std::vector<Deployment> deps) {
  Application a;
  a.Organization = std::move(org);
  a.Slug = std::move(slug);
  a.Name = std::move(name);
  a.CurrentSeq = seq;
  a.Deployments = std::move(deps);
  return a;
}

// acme (owner): shop (seq 12; staging, main) and blog (main failed with a
// failure record), listed shop first; empty (member) has no applications;
// ghost's application belongs to an organization the user is not in.
struct Account {
  std::vector<Organization> orgs = {{"acme", "Acme Corp", "owner", true},
                                    {"empty", "Empty Co", "member", false}};
  std::vector<Application> apps = {
      app("acme", "shop", "Shop", 12, {dep("staging", "running", 12), dep("main", "running", 11)}),
      app("ghost", "haunt", "Haunt", 1, {dep("main", "running", 1)}),
      app("acme", "blog", "Blog", std::nullopt,
          {dep("main", "failed", 3, "", Failure{"bld-1", "https://zarvo.example/f/bld-1"})}),
  };
};

// The tree as "org/app/deployment" paths, for comparing shapes.
std::vector<std::string> shape(const std::vector<orgNode>& tree) {
  std::vector<std::string> out;
  for (const auto& o : tree) {
    out.push_back(o.Org.Slug);
    for (const auto& a : o.Apps) {
      out.push_back(o.Org.Slug + "/" + a.App.Slug);
      for (const auto& d : a.Deployments) out.push_back(o.Org.Slug + "/" + a.App.Slug + "/" + d.Name);
    }
  }
  return out;
}

struct TreeCase {
  const char* name;
  const char* filter;
  std::vector<std::string> shape;
};

class BuildTree : public ::testing::TestWithParam<TreeCase> {};

TEST_P(BuildTree, Shape) {
  Account acct;
  EXPECT_EQ(shape(buildTree(acct.orgs, acct.apps, GetParam().filter)), GetParam().shape);
}

const std::vector<std::string> kWhole = {"acme",           "acme/blog",         "acme/blog/main", "acme/shop",
                                         "acme/shop/main", "acme/shop/staging", "empty"};

INSTANTIATE_TEST_SUITE_P(
    Filters, BuildTree,
    ::testing::Values(TreeCase{"NoFilter", "", kWhole}, TreeCase{"Blanks", " \t ", kWhole},
                      TreeCase{"DeploymentUpperCase", "STAG", {"acme", "acme/shop", "acme/shop/staging"}},
                      TreeCase{"OrganizationSlug", "acme", {kWhole.begin(), kWhole.end() - 1}},
                      TreeCase{"OrganizationName", "CORP", {kWhole.begin(), kWhole.end() - 1}},
                      TreeCase{"ApplicationSlugKeepsAllItsDeployments",
                               "shop",
                               {"acme", "acme/shop", "acme/shop/main", "acme/shop/staging"}},
                      TreeCase{"ApplicationName", "  Blo ", {"acme", "acme/blog", "acme/blog/main"}},
                      TreeCase{"DeploymentInSeveralApplications",
                               "mai",
                               {"acme", "acme/blog", "acme/blog/main", "acme/shop", "acme/shop/main"}},
                      TreeCase{"EmptyOrganizationByName", "empty co", {"empty"}},
                      TreeCase{"OutsideOrganizationsNeverShow", "haunt", {}}, TreeCase{"Nothing", "zzz", {}},
                      TreeCase{"UnicodeBlanksOnly", "\u00A0\u2000\u3000\u0085", kWhole},
                      TreeCase{"NoBreakSpaceAround",
                               "\u00A0shop\u00A0",
                               {"acme", "acme/shop", "acme/shop/main", "acme/shop/staging"}},
                      TreeCase{"EnQuadAround", "\u2000STAG\u2000", {"acme", "acme/shop", "acme/shop/staging"}},
                      TreeCase{"IdeographicSpaceAround", "\u3000Blo\u3000", {"acme", "acme/blog", "acme/blog/main"}},
                      TreeCase{"NextLineAround", "\u0085empty co\u0085", {"empty"}},
                      // U+200B is not white space: it stays in the needle and matches nothing.
                      TreeCase{"ZeroWidthSpaceIsKept", "\u200Bshop", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BuildTreeOrder, OrganizationsKeepListOrderApplicationsAndDeploymentsSortByBytes) {
  std::vector<Organization> orgs = {{"zeta", "", "owner", false}, {"alpha", "", "owner", false}};
  std::vector<Application> apps = {
      app("alpha", "b", "", {}, {dep("Z"), dep("a"), dep("B")}),
      app("alpha", "B", "", {}, {}),
      app("zeta", "a", "", {}, {}),
  };
  EXPECT_EQ(shape(buildTree(orgs, apps, "")),
            (std::vector<std::string>{"zeta", "zeta/a", "alpha", "alpha/B", "alpha/b", "alpha/b/B",
                                      "alpha/b/Z", "alpha/b/a"}));
}

TEST(LowerText, RuneByRune) {
  EXPECT_EQ(base::ToLower("Acme CORP-42"), "acme corp-42");
  EXPECT_EQ(base::ToLower("bad \xff\xc3 bytes"), "bad \xff\xc3 bytes");
  try {
    std::locale probe("C.UTF-8");
  } catch (const std::exception&) {
    GTEST_SKIP() << "no C.UTF-8 locale here";
  }
  EXPECT_EQ(base::ToLower("\u00C9MILE \u00C5ngstr\u00F6m \u0394\u0399\u039A"),
            "\u00E9mile \u00E5ngstr\u00F6m \u03B4\u03B9\u03BA");
  std::vector<Organization> orgs = {{"cafe", "Caf\u00C9 \u00C9mile", "owner", false}};
  EXPECT_EQ(shape(buildTree(orgs, {}, "\u00E9mile")), std::vector<std::string>{"cafe"});
}

class PrintTreeTest : public ::testing::Test {
 protected:
  zvtest::ScopedEnv noColor{"NO_COLOR", std::nullopt};
};

TEST_F(PrintTreeTest, GlyphsContinuationsSequencesAndFailureLine) {
  Account acct;
  base::StringWriter out;
  ASSERT_TRUE(printTree(out, buildTree(acct.orgs, acct.apps, "")).ok());
  EXPECT_EQ(out.str(),
            "acme  (owner)\n"
            "\u251c\u2500\u2500 blog\n"
            "\u2502   \u2514\u2500\u2500 main  failed (#3)\n"
            "\u2502       bld-1 \u2014 https://zarvo.example/f/bld-1\n"
            "\u2514\u2500\u2500 shop  (seq 12)\n"
            "    \u251c\u2500\u2500 main  running (#11)\n"
            "    \u2514\u2500\u2500 staging  running (#12)\n"
            "empty  (member)\n"
            "\u2514\u2500\u2500 (no applications)\n");
}

TEST_F(PrintTreeTest, ReasonLinesUnderANotLastDeploymentCarryItsContinuation) {
  std::vector<Organization> orgs = {{"o", "", "owner", false}};
  std::vector<Application> apps = {
      app("o", "a", "", 7, {dep("one", "failed", 2, "  out of memory  "), dep("two", "", 0, "waiting")}),
      app("o", "b", "", {}, {}),
  };
  base::StringWriter out;
  ASSERT_TRUE(printTree(out, buildTree(orgs, apps, "")).ok());
  EXPECT_EQ(out.str(),
            "o  (owner)\n"
            "├── a  (seq 7)\n"
            "│   ├── one  failed (#2)\n"
            "│   │   out of memory\n"
            "│   └── two\n"
            "│       waiting\n"
            "└── b\n");
}

TEST_F(PrintTreeTest, FailureLinkOnAColourTerminal) {
  base::StringWriter tty(true);
  auto lines = reason(tty, dep("main", "failed", 1, "", Failure{"ref", "https://x.example/r"}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "ref \u2014 \033]8;;https://x.example/r\033\\\033[1m\033[36m\033[4mhttps://x.example/r\033[0m"
            "\033]8;;\033\\");
}

TEST_F(PrintTreeTest, FailureLinkPlainWithNoColor) {
  zvtest::ScopedEnv set{"NO_COLOR", "1"};
  base::StringWriter tty(true);
  auto lines = reason(tty, dep("main", "failed", 1, "why", Failure{"ref", "https://x.example/r"}));
  EXPECT_EQ(lines, (std::vector<std::string>{"why", "ref \u2014 https://x.example/r"}));
}

// Fields from the platform never reach the terminal as control bytes.
TEST_F(PrintTreeTest, ControlCharactersInFieldsAreEscaped) {
  std::vector<Organization> orgs = {{"ac\x1b[2Jme", "", "own\rer", false}};
  std::vector<Application> apps = {
      app("ac\x1b[2Jme", "sh\x07op", "", 3,
          {dep("ma\x1b]0;x\x07in", "fail\u009bed", 2, "out of \x1b[31mmemory\x1b[0m",
               Failure{"ref\r1", "https://x.example/\x1b[1m"})}),
  };
  base::StringWriter out;
  ASSERT_TRUE(printTree(out, buildTree(orgs, apps, "")).ok());
  EXPECT_EQ(out.str(),
            "ac\\x1b[2Jme  (own\\rer)\n"
            "\u2514\u2500\u2500 sh\\aop  (seq 3)\n"
            "    \u2514\u2500\u2500 ma\\x1b]0;x\\ain  fail\\u009bed (#2)\n"
            "        out of \\x1b[31mmemory\\x1b[0m\n"
            "        ref\\r1 \u2014 https://x.example/\\x1b[1m\n");
  EXPECT_EQ(out.str().find('\x1b'), std::string::npos);
  EXPECT_EQ(out.str().find('\r'), std::string::npos);
}

TEST(Reason, BlankReasonAndNoFailureGiveNoLines) {
  base::StringWriter out;
  EXPECT_TRUE(reason(out, dep("main", "running", 1, " \n\t ")).empty());
}

struct WrapCase {
  const char* name;
  std::string text;
  std::vector<std::string> lines;
};

class Wrap : public ::testing::TestWithParam<WrapCase> {};

TEST_P(Wrap, Lines) { EXPECT_EQ(wrap(GetParam().text, 72), GetParam().lines); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Wrap,
    ::testing::Values(
        WrapCase{"Empty", "", {}}, WrapCase{"OnlySpace", " \t\n ", {}},
        WrapCase{"RunsOfSpaceCollapse", "  a \t b\n\nc  ", {"a b c"}},
        WrapCase{"UnicodeSpaceSplits", "\u00A0a\u00A0b\u2000c\u3000d\u0085e\u3000", {"a b c d e"}},
        WrapCase{"UnicodeOnlySpace", "\u00A0\u2000\u3000\u0085", {}},
        WrapCase{"Exactly72",
                 std::string(36, 'x') + " " + std::string(35, 'y'),
                 {std::string(36, 'x') + " " + std::string(35, 'y')}},
        WrapCase{"OneOver72",
                 std::string(36, 'x') + " " + std::string(36, 'y'),
                 {std::string(36, 'x'), std::string(36, 'y')}},
        WrapCase{"LongWordStandsAlone", "a " + std::string(80, 'w') + " b", {"a", std::string(80, 'w'), "b"}},
        // "—" is three bytes: 70 + 1 + 3 = 74 does not fit.
        WrapCase{"CountsBytes", std::string(70, 'x') + " \u2014", {std::string(70, 'x'), "\u2014"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Wrap, HundredWordsNeverExceedTheWidth) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += std::string(1 + (i * 7) % 13, 'a' + i % 26) + " ";
  auto lines = wrap(text, 72);
  std::string joined;
  for (const auto& l : lines) {
    EXPECT_LE(l.size(), 72u);
    joined += l + " ";
  }
  EXPECT_EQ(joined, text);
}

TEST(Unsupported, OnlyAnUnexplained404IsRewritten) {
  using zvclient::client::apiError;
  using zvclient::client::APIErrorFrom;
  const std::string ep = "http://127.0.0.1:1/";
  base::Error old = base::wrap("list organizations", apiError(APIErrorFrom(404, "404 page not found")));
  EXPECT_EQ(unsupported(old, ep).message(),
            "http://127.0.0.1:1/ has no /cli API \u2014 `zv apps` needs a newer platform");

  base::Error explained = apiError(APIErrorFrom(404, R"({"error":"organization \"x\" not found"})"));
  EXPECT_EQ(unsupported(explained, ep), explained);
  base::Error busy = apiError(APIErrorFrom(503, ""));
  EXPECT_EQ(unsupported(busy, ep), busy);
  base::Error plain = base::newError("boom");
  EXPECT_EQ(unsupported(plain, ep), plain);
}

}  // namespace
}  // namespace zv::cli
