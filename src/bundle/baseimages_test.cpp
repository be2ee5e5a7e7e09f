#include "bundle/baseimages.h"

#include <stdlib.h>
#include <cerrno>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"

#include "base/fs.h"
#include "bundle/bundle.h"

namespace zv::bundle {
namespace {

namespace fs = std::filesystem;
const base::Context kBackground = base::Context::Background();
using zvtest::TempDir;

struct Case {
  const char* name;
  const char* dockerfile;
  std::vector<std::string> want;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DockerfileBasesTest : public ::testing::TestWithParam<Case> {};

TEST_P(DockerfileBasesTest, Finds) {
  const Case& c = GetParam();
  TempDir dir;
  DockerfileScan got = dockerfileBases(kBackground, dir.write("Dockerfile", c.dockerfile));
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.refs, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DockerfileBasesTest,
    ::testing::Values(
        Case{"Stages",
             "FROM --platform=linux/amd64 node:20 AS build\nRUN make\nFROM build\n"
             "FROM localhost:5000/runtime:1\n",
             {"node:20", "localhost:5000/runtime:1"}},
        Case{"Empty", "", {}},
        // An ARG's default fills a FROM as the build would; an undeclared variable does not.
        Case{"ArgAndScratch",
             "ARG BASE=alpine\nFROM ${BASE}\nFROM scratch\nfrom Scratch\nFROM a$b\n",
             {"alpine"}},
        Case{"Continuation", "FROM \\\n  alpine:3.20 \\\n  AS base\nFROM base\n", {"alpine:3.20"}},
        Case{"CommentInsideContinuation", "FROM \\\n# the base\n  alpine:3.20\n", {"alpine:3.20"}},
        Case{"EmptyLineEndsContinuation", "FROM \\\n\nalpine:3.20\n", {}},
        Case{"RepeatsKept", "FROM alpine:3.20\nFROM alpine:3.20\n", {"alpine:3.20", "alpine:3.20"}},
        Case{"CaseOfKeywords", "from Alpine:3 as B\nFrOm b\nFROM B2 aS x\n", {"Alpine:3", "B2"}},
        Case{"StageNameSameAsImage", "FROM base AS base\nFROM base\n", {"base"}},
        Case{"StageOfSkippedImage", "FROM scratch AS empty\nFROM empty\nFROM ${X} AS y\nFROM Y\n", {}},
        Case{"OnlyFlags", "FROM --platform=linux/arm64\nFROM --a --b img\n", {"img"}},
        Case{"TooFewWords", "FROM\nFROM \n", {}},
        Case{"AsWithoutName", "FROM img AS\nFROM AS\n", {"img", "AS"}},
        Case{"NotFrom", "RUN FROM x\nFROMX y\n# FROM z\n  # FROM w\n", {}},
        Case{"SurroundingSpace", "\t FROM\timg:1\t \r\n", {"img:1"}},
        Case{"CRLF", "FROM a:1\r\nFROM b:2 AS x\r\nFROM x\r\n", {"a:1", "b:2"}},
        Case{"UnicodeSpace",
             "FROM\xc2\xa0"
             "a:1\xe3\x80\x80"
             "AS s\nFROM s\n",
             {"a:1"}},
        Case{"NextLineAndEnQuad",
             "\xc2\x85"
             "FROM\xe2\x80\x80"
             "b:2\xc2\x85\n",
             {"b:2"}},
        Case{"IdeographicSpaceAround",
             "\xe3\x80\x80"
             "FROM c:3 AS x\xe3\x80\x80\nFROM X\n",
             {"c:3"}},
        Case{"NoBreakSpaceTrimmed",
             "\xc2\xa0"
             "FROM d:4\xc2\xa0\\\n",
             {"d:4"}},
        Case{"InvalidUTF8", "FROM \xff\xfe\n", {"\xff\xfe"}},
        Case{"PendingAtEnd", "FROM \\\nimg:1 \\", {"img:1"}},
        Case{"LastLineWithoutNewline", "FROM img:1", {"img:1"}},
        Case{"BackslashInMiddle", "FROM a\\b\n", {"a\\b"}},
        Case{"ParserDirective", "# syntax=docker/dockerfile:1\nFROM img\n", {"img"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ArgsCase {
  const char* name;
  BuildArgs args;
  const char* dockerfile;
  std::vector<std::string> want;
};

void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }

class DockerfileArgsTest : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(DockerfileArgsTest, FillsFromLines) {
  const ArgsCase& c = GetParam();
  TempDir dir;
  DockerfileScan got = dockerfileBases(kBackground, dir.write("Dockerfile", c.dockerfile), c.args);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.refs, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DockerfileArgsTest,
    ::testing::Values(
        ArgsCase{"BuildArgFeedsFrom", {{"BASE", "alpine:3.20"}}, "ARG BASE\nFROM ${BASE}\n", {"alpine:3.20"}},
        ArgsCase{
            "BuildArgOverDefault", {{"BASE", "b:2"}}, "ARG BASE=a:1\nFROM $BASE AS x\nFROM x\n", {"b:2"}},
        ArgsCase{"ArgWithoutValueTakesTheDefault",
                 {{"BASE", std::nullopt}},
                 "ARG BASE=a:1\nFROM ${BASE}\n",
                 {"a:1"}},
        ArgsCase{"NoValueAtAllIsLeftOut",
                 {{"BASE", std::nullopt}},
                 "ARG BASE\nFROM ${BASE}\nFROM ${BASE:-d:1}\n",
                 {"d:1"}},
        ArgsCase{"UndeclaredArgIsNotSeen", {{"BASE", "a:1"}}, "FROM ${BASE}\n", {}},
        ArgsCase{"ArgAfterAFromBelongsToItsStage",
                 {{"TAG", "2"}},
                 "FROM a AS s\nARG TAG=1\nFROM b:${TAG}\n",
                 {"a"}},
        ArgsCase{"SeveralOnOneLineAndQuoted",
                 {},
                 "ARG REG=\"r.example\" TAG='2'\nFROM ${REG}/app:${TAG}\n",
                 {"r.example/app:2"}},
        ArgsCase{"PartlyWithoutValue", {}, "ARG REG\nFROM ${REG}/node:20\n", {}},
        ArgsCase{"EmptyValue", {{"BASE", ""}}, "ARG BASE\nFROM ${BASE}\n", {}},
        ArgsCase{"FillsToAStageOrScratch",
                 {},
                 "ARG S=build B=scratch\nFROM node AS build\nFROM ${S}\nFROM $B\n",
                 {"node"}},
        ArgsCase{"InvalidSyntaxIsLeftOut", {{"BASE", "a"}}, "ARG BASE\nFROM ${BASE!}\n", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DockerfileBases, MissingFile) {
  TempDir dir;
  std::string path = (fs::path(dir.path()) / "Dockerfile").string();
  DockerfileScan got = dockerfileBases(kBackground, path);
  EXPECT_TRUE(got.refs.empty());
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.message(), "open " + path + ": no such file or directory");
  const base::PathError* pe = base::as<base::PathError>(got.err);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->errnum(), ENOENT);
}

// Only a regular file is scanned: a FIFO is refused at once, writer or not.
TEST(DockerfileBases, FifoWithoutWriterDoesNotHang) {
  TempDir dir;
  std::string path = (fs::path(dir.path()) / "Dockerfile").string();
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  DockerfileScan got = dockerfileBases(kBackground, path);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.message(), "read " + path + ": not a regular file");
  EXPECT_TRUE(got.refs.empty());
}

TEST(DockerfileBases, DeviceAndEndedContext) {
  DockerfileScan zero = dockerfileBases(kBackground, "/dev/zero");
  ASSERT_TRUE(zero.err);
  EXPECT_EQ(zero.err.message(), "read /dev/zero: not a regular file");
  TempDir dir;
  auto [ctx, cancel] = base::Context::WithCancel(kBackground);
  cancel();
  DockerfileScan ended = dockerfileBases(ctx, dir.write("Dockerfile", "FROM a:1\n"));
  EXPECT_TRUE(base::is(ended.err, base::Canceled)) << ended.err.message();
}

TEST(DockerfileBases, Directory) {
  TempDir dir;
  DockerfileScan got = dockerfileBases(kBackground, dir.path());
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.message(), "read " + dir.path() + ": is a directory");
}

TEST(DockerfileBases, LongestLineAccepted) {
  TempDir dir;
  std::string content = "FROM a:1\nFROM b:2 " + std::string(kMaxDockerfileLine - 9, 'x') + "\r\nFROM c:3\n";
  DockerfileScan got = dockerfileBases(kBackground, dir.write("Dockerfile", content));
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.refs, (std::vector<std::string>{"a:1", "b:2", "c:3"}));
}

TEST(DockerfileBases, LongestLastLineAccepted) {
  TempDir dir;
  std::string content = "FROM a:1\nFROM b:2 " + std::string(kMaxDockerfileLine - 9, 'x');
  DockerfileScan got = dockerfileBases(kBackground, dir.write("Dockerfile", content));
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.refs, (std::vector<std::string>{"a:1", "b:2"}));
}

TEST(DockerfileBases, TooLongLineKeepsEarlierReferences) {
  for (const char* end : {"\n", "\r\n", ""}) {
    TempDir dir;
    std::string content =
        "FROM a:1\nFROM \\\nb:2\nFROM c:3 " + std::string(kMaxDockerfileLine - 8, 'x') + end + "FROM d:4\n";
    DockerfileScan got = dockerfileBases(kBackground, dir.write("Dockerfile", content));
    ASSERT_TRUE(got.err);
    EXPECT_TRUE(base::is(got.err, ErrTooLong));
    EXPECT_EQ(got.err.message(), "token too long");
    EXPECT_EQ(got.refs, (std::vector<std::string>{"a:1", "b:2"}));
  }
}

TEST(DockerfileBases, TooLongLineWithoutAnyLineFeed) {
  TempDir dir;
  DockerfileScan got = dockerfileBases(kBackground, dir.write("Dockerfile", std::string(3 * kMaxDockerfileLine, ' ')));
  EXPECT_TRUE(base::is(got.err, ErrTooLong));
  EXPECT_TRUE(got.refs.empty());
}

// Hands out its text a few bytes at a time, then fails if asked to.
class TrickleReader final : public base::Reader {
 public:
  TrickleReader(std::string text, size_t step, base::Error fail) : text_(std::move(text)), step_(step), fail_(fail) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    if (pos_ == text_.size()) {
      if (fail_) return fail_;
      return size_t{0};
    }
    size_t k = std::min({n, step_, text_.size() - pos_});
    text_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
  size_t step_;
  base::Error fail_;
};

TEST(DockerfileBases, ShortReads) {
  TrickleReader in("FROM a:1 AS x\r\nFROM x\nFROM \\\n b:2\nFROM c:3", 3, {});
  DockerfileScan got = dockerfileBases(in);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.refs, (std::vector<std::string>{"a:1", "b:2", "c:3"}));
}

TEST(DockerfileBases, ReadErrorKeepsEarlierReferences) {
  base::Error boom = base::newError("read Dockerfile: input/output error");
  TrickleReader in("FROM a:1\nFROM \\\nb:2", 4, boom);
  DockerfileScan got = dockerfileBases(in);
  EXPECT_EQ(got.err, boom);
  EXPECT_EQ(got.refs, (std::vector<std::string>{"a:1"}));
}

AdditionalContext localContext(const std::string& name) {
  AdditionalContext ac;
  ac.Name = name;
  ac.Local = true;
  ac.Dir = "/src/" + name;
  return ac;
}

AdditionalContext referenceContext(const std::string& name, const std::string& ref) {
  AdditionalContext ac;
  ac.Name = name;
  ac.Reference = ref;
  return ac;
}

}  // namespace

void PrintTo(const BaseImage& b, std::ostream* os) { *os << "(" << b.Name << ", " << b.Image << ")"; }

namespace {

struct ContextCase {
  const char* name;
  const char* dockerfile;
  std::vector<AdditionalContext> additional;
  std::vector<BaseImage> want;
};

void PrintTo(const ContextCase& c, std::ostream* os) { *os << c.name; }

class BaseImagesTest : public ::testing::TestWithParam<ContextCase> {};

TEST_P(BaseImagesTest, Lists) {
  const ContextCase& c = GetParam();
  TempDir dir;
  dir.write("Dockerfile", c.dockerfile);
  Context ctx;
  ctx.Service = "web";
  ctx.ContextDir = dir.path();
  ctx.Dockerfile = "Dockerfile";
  ctx.AdditionalContexts = c.additional;
  auto got = ctx.BaseImages();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BaseImagesTest,
    ::testing::Values(
        ContextCase{"FromLines", "FROM node:20 AS build\nFROM build\nFROM alpine:3.20\n", {},
                    {{"node:20", "node:20"}, {"alpine:3.20", "alpine:3.20"}}},
        ContextCase{"RepeatsTakenOnce", "FROM alpine:3.20\nFROM alpine:3.20 AS two\nFROM Alpine:3.20\n", {},
                    {{"alpine:3.20", "alpine:3.20"}, {"Alpine:3.20", "Alpine:3.20"}}},
        ContextCase{"AdditionalImage",
                    "FROM base\nFROM golang:1.22\n",
                    {referenceContext("base", "docker-image://localhost:5000/base:1")},
                    {{"golang:1.22", "golang:1.22"}, {"base", "localhost:5000/base:1"}}},
        ContextCase{"AdditionalNameExactCase",
                    "FROM Base\n",
                    {referenceContext("base", "docker-image://localhost:5000/base:1")},
                    {{"Base", "Base"}, {"base", "localhost:5000/base:1"}}},
        ContextCase{"LocalAndOtherReferences",
                    "FROM assets\nFROM src\nFROM img\n",
                    {localContext("assets"), referenceContext("img", "docker-image://"),
                     referenceContext("src", "https://github.com/x/y.git")},
                    {}},
        ContextCase{"AdditionalRepeatsKept",
                    "FROM scratch\n",
                    {referenceContext("a", "docker-image://alpine:3"), referenceContext("b", "docker-image://alpine:3")},
                    {{"a", "alpine:3"}, {"b", "alpine:3"}}},
        ContextCase{"OnlyAdditional", "", {referenceContext("x", "docker-image://busybox")}, {{"x", "busybox"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The context's build args reach the FROM lines, of a file and of an inline Dockerfile,
// and the name the build refers to is the filled-in reference.
TEST(BaseImages, BuildArgsFillFromLines) {
  TempDir dir;
  dir.write("Dockerfile", "ARG SENTRY_IMAGE\nFROM ${SENTRY_IMAGE}\nFROM base\n");
  Context ctx;
  ctx.ContextDir = dir.path();
  ctx.Dockerfile = "Dockerfile";
  ctx.Args = {{"SENTRY_IMAGE", "getsentry/sentry:nightly"}};
  ctx.AdditionalContexts = {referenceContext("base", "docker-image://localhost:5000/base:1")};
  auto got = ctx.BaseImages();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (std::vector<BaseImage>{{"getsentry/sentry:nightly", "getsentry/sentry:nightly"},
                                          {"base", "localhost:5000/base:1"}}));
  ctx.DockerfileInline = "ARG SENTRY_IMAGE=x\nFROM $SENTRY_IMAGE\n";
  ctx.AdditionalContexts.clear();
  got = ctx.BaseImages();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (std::vector<BaseImage>{{"getsentry/sentry:nightly", "getsentry/sentry:nightly"}}));
  ctx.Args = {{"SENTRY_IMAGE", std::nullopt}};
  got = ctx.BaseImages();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (std::vector<BaseImage>{{"x", "x"}}));
}

TEST(BaseImages, DockerfileInSubdirectory) {
  TempDir dir;
  fs::create_directories(fs::path(dir.path()) / "docker");
  dir.write("docker/Dockerfile.prod", "FROM nginx:1\n");
  Context ctx;
  ctx.ContextDir = dir.path() + "/";
  ctx.Dockerfile = "./docker/Dockerfile.prod";
  auto got = ctx.BaseImages();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (std::vector<BaseImage>{{"nginx:1", "nginx:1"}}));
}

// An absolute dockerfile: path is read as it is, not joined under the context.
TEST(BaseImages, AbsoluteDockerfileReadAsItIs) {
  TempDir dir;
  std::string file = dir.write("elsewhere/Dockerfile.abs", "FROM redis:7\n");
  dir.write("ctx/Dockerfile", "FROM wrong:1\n");
  Context ctx;
  ctx.ContextDir = dir.join("ctx");
  ctx.Dockerfile = file;
  auto got = ctx.BaseImages();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (std::vector<BaseImage>{{"redis:7", "redis:7"}}));
}

// An inline Dockerfile is the one scanned; a stray Dockerfile in the context is not.
TEST(BaseImages, InlineDockerfileIsScanned) {
  struct Case {
    const char* name;
    bool strayFile;
  } cases[] = {{"WithStrayDockerfile", true}, {"WithoutAnyFile", false}};
  for (const Case& c : cases) {
    TempDir dir;
    if (c.strayFile) dir.write("Dockerfile", "FROM stray:1\n");
    Context ctx;
    ctx.ContextDir = dir.path();
    ctx.DockerfileInline = "FROM python:3.12 AS base\nFROM base\nFROM base-img\n";
    ctx.AdditionalContexts = {referenceContext("base-img", "docker-image://localhost:5000/b:1")};
    auto got = ctx.BaseImages();
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, (std::vector<BaseImage>{{"python:3.12", "python:3.12"}, {"base-img", "localhost:5000/b:1"}}))
        << c.name;
  }
}

TEST(BaseImages, MissingDockerfileFails) {
  TempDir dir;
  Context ctx;
  ctx.ContextDir = dir.path();
  ctx.Dockerfile = "Dockerfile";
  ctx.AdditionalContexts = {referenceContext("x", "docker-image://busybox")};
  auto got = ctx.BaseImages();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "open " + (fs::path(dir.path()) / "Dockerfile").string() + ": no such file or directory");
}

TEST(BaseImages, TooLongLineFailsAlone) {
  TempDir dir;
  dir.write("Dockerfile", "FROM a:1\n" + std::string(kMaxDockerfileLine + 1, 'x'));
  Context ctx;
  ctx.ContextDir = dir.path();
  ctx.Dockerfile = "Dockerfile";
  auto got = ctx.BaseImages();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::is(got.error(), ErrTooLong));
}

}  // namespace
}  // namespace zv::bundle
