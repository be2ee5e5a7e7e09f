#include "deploy/submit.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/io.h"
#include "tests/support/process.h"

namespace zv::deploy {
namespace {

using upload::ForwardedImage;
using zvclient::client::apiError;
using zvclient::client::APIErrorFrom;

struct LinesCase {
  const char* name;
  std::vector<ForwardedImage> images;
  std::vector<forwardingLine> want;
};

class ForwardingLinesTest : public testing::TestWithParam<LinesCase> {};

TEST_P(ForwardingLinesTest, GroupsByArchivePath) {
  EXPECT_EQ(forwardingLines(GetParam().images), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForwardingLinesTest,
    testing::Values(LinesCase{"None", {}, {}},
                    LinesCase{"One",
                              {{"web", "reg.local/web:1", "s1", "/tmp/a.tar.gz"}},
                              {{"/tmp/a.tar.gz", "reg.local/web:1", {"web"}}}},
                    LinesCase{"SharedArchive",
                              {{"web", "reg.local/app:1", "s1", "/tmp/a.tar.gz"},
                               {"worker", "reg.local/app:1", "s1", "/tmp/a.tar.gz"}},
                              {{"/tmp/a.tar.gz", "reg.local/app:1", {"web", "worker"}}}},
                    LinesCase{"OrderOfFirstOccurrence",
                              {{"a", "reg.local/x:1", "s1", "/tmp/x"},
                               {"b", "reg.local/y:1", "s2", "/tmp/y"},
                               {"c", "reg.local/x:1", "s1", "/tmp/x"}},
                              {{"/tmp/x", "reg.local/x:1", {"a", "c"}}, {"/tmp/y", "reg.local/y:1", {"b"}}}}),
    [](const testing::TestParamInfo<LinesCase>& i) { return std::string(i.param.name); });

TEST(StagedArchives, RemovedOnDestructionMissingOnesIgnored) {
  zvtest::TempDir dir;
  const std::string a = dir.write("a.tar.gz", "x");
  const std::string b = dir.write("b.tar.gz", "y");
  {
    stagedArchives staged;
    staged.add(a);
    staged.add(dir.join("never-written"));
    staged.add("");
    staged.add(b);
    EXPECT_TRUE(std::filesystem::exists(a));
  }
  EXPECT_FALSE(std::filesystem::exists(a));
  EXPECT_FALSE(std::filesystem::exists(b));
}

struct CollisionCase {
  const char* name;
  base::Error err;
  std::string want;
};

class WithCollisionTest : public testing::TestWithParam<CollisionCase> {};

TEST_P(WithCollisionTest, LinesAndTheErrorUnchanged) {
  const CollisionCase& c = GetParam();
  base::StringWriter out;
  base::Error got = withCollision(out, c.err);
  EXPECT_EQ(got, c.err);
  EXPECT_EQ(out.str(), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WithCollisionTest,
    testing::Values(
        CollisionCase{
            "WithURL",
            base::wrap("bundle upload failed",
                       apiError(APIErrorFrom(409, R"({"error":"identical to #4","id":"r4","sequence":4,)"
                                                  R"("status":"running","url":"https://p/d/4"})"))),
            "\nIt matches revision #4, which is running.\nSee it:       https://p/d/4\n"},
        CollisionCase{
            "WithoutURL",
            apiError(APIErrorFrom(409, R"({"error":"dup","id":"r2","sequence":2,"status":"failed"})")),
            "\nIt matches revision #2, which is failed.\n"},
        CollisionCase{"ConflictWithoutRevision", apiError(APIErrorFrom(409, R"({"error":"busy"})")), ""},
        CollisionCase{
            "NotAConflict",
            apiError(APIErrorFrom(400, R"({"error":"dup","id":"r2","sequence":2,"status":"failed"})")), ""},
        CollisionCase{"PlainError", base::newError("connection refused"), ""},
        CollisionCase{
            "ControlCharactersInTheStatus",
            apiError(APIErrorFrom(409, R"({"error":"dup","id":"r2","sequence":2,"status":"ru\u001bn"})")),
            "\nIt matches revision #2, which is ru\\x1bn.\n"}),
    [](const testing::TestParamInfo<CollisionCase>& i) { return std::string(i.param.name); });

TEST(ProjectTokenWarning, NamesTheFileEscaped) {
  EXPECT_EQ(projectTokenWarning("/src/app/.zv.yml"),
            "warning: using the API token in /src/app/.zv.yml \u2014 exclude it via .dockerignore so it "
            "isn't packed "
            "into the build context\n");
  EXPECT_EQ(projectTokenWarning("/src/a\x1b[2J/.zv.yml"),
            "warning: using the API token in /src/a\\x1b[2J/.zv.yml \u2014 exclude it via .dockerignore so "
            "it isn't "
            "packed into the build context\n");
}

}  // namespace
}  // namespace zv::deploy
