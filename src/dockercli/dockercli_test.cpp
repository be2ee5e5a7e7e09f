// The docker operations against a fake docker program on PATH.
#include "dockercli/dockercli.h"

#include <stdlib.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/env.h"
#include "oci/digest.h"
#include "tests/support/gunzip.h"
#include "tests/support/process.h"

namespace zv::dockercli {
namespace {

using namespace std::chrono_literals;

using zvtest::ScopedEnv;

constexpr const char* kFakeDocker = R"(#!/bin/sh
printf '%s\n' "$@" > "$(dirname "$0")/args"
[ -t 0 ] && echo tty > "$(dirname "$0")/stdin" || cat > "$(dirname "$0")/stdin"
case "$1" in
  image)
    if [ "$3" = "--format" ]; then ref=$5; else ref=$3; fi
    case "$ref" in
      present*) [ "$3" = "--format" ] && printf '  linux/arm64 \n'; exit 0 ;;
      *) echo "Error: No such image: $ref" >&2; exit 1 ;;
    esac ;;
  pull)
    case "$2" in
      ok*) echo "pulled" ; exit 0 ;;
      *) echo "  Error response from daemon: manifest for $2 not found  " >&2; exit 1 ;;
    esac ;;
  save)
    case "$2" in
      present*) i=0; while [ $i -lt 2000 ]; do echo "line $i of the image archive"; i=$((i+1)); done; echo "progress" >&2 ;;
      random*) head -c 100000000 /dev/urandom ;;
      stall*) echo partial; exec sleep 60 ;;
      *) echo "Error response from daemon: reference does not exist" >&2; exit 1 ;;
    esac ;;
esac
)";

class DockerCliTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_.write("bin/docker", kFakeDocker, 0755);
    path_ = std::make_unique<ScopedEnv>("PATH", dir_.join("bin") + ":/usr/bin:/bin");
  }
  std::vector<std::string> args() {
    std::vector<std::string> out;
    std::ifstream in(dir_.join("bin/args"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  zvtest::TempDir dir_;
  std::unique_ptr<ScopedEnv> path_;
};

TEST_F(DockerCliTest, Available) {
  EXPECT_TRUE(Available());
  ScopedEnv empty("PATH", dir_.mkdir("empty"));
  EXPECT_FALSE(Available());
}

TEST_F(DockerCliTest, InspectPresentAndAbsent) {
  auto present = Inspect(base::Context(), "present:1");
  ASSERT_TRUE(present.ok()) << present.error().message();
  EXPECT_TRUE(*present);
  EXPECT_EQ(args(), (std::vector<std::string>{"image", "inspect", "present:1"}));
  EXPECT_EQ(dir_.read("bin/stdin"), "");
  auto absent = Inspect(base::Context(), "absent:1");
  ASSERT_TRUE(absent.ok()) << absent.error().message();
  EXPECT_FALSE(*absent);
}

TEST_F(DockerCliTest, InspectWithoutDockerFails) {
  ScopedEnv empty("PATH", dir_.mkdir("empty"));
  auto r = Inspect(base::Context(), "present:1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            R"(docker image inspect present:1: exec: "docker": executable file not found in $PATH)");
}

TEST_F(DockerCliTest, PullSucceedsOrCarriesDockersComplaint) {
  ASSERT_TRUE(Pull(base::Context(), "ok:1").ok());
  EXPECT_EQ(args(), (std::vector<std::string>{"pull", "ok:1"}));
  auto bad = Pull(base::Context(), "bad:1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "docker pull bad:1: exit status 1 (Error response from daemon: manifest for bad:1 not found)");
}

TEST_F(DockerCliTest, Platform) {
  EXPECT_EQ(Platform(base::Context(), "present:1"), "linux/arm64");
  EXPECT_EQ(args(), (std::vector<std::string>{"image", "inspect", "--format", "{{.Os}}/{{.Architecture}}",
                                              "present:1"}));
  EXPECT_EQ(Platform(base::Context(), "absent:1"), "");
  ScopedEnv empty("PATH", dir_.mkdir("empty"));
  EXPECT_EQ(Platform(base::Context(), "present:1"), "");
}

TEST_F(DockerCliTest, SaveStreamsIntoAGzipFile) {
  std::string path = dir_.join("out.tar.gz");
  auto digest = Save(base::Context(), "present:1", path);
  ASSERT_TRUE(digest.ok()) << digest.error().message();
  EXPECT_EQ(args(), (std::vector<std::string>{"save", "present:1"}));
  auto plain = zvtest::Gunzip(*dir_.read("out.tar.gz"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->starts_with("line 0 of the image archive\n"));
  EXPECT_EQ("sha256:" + *digest, oci::DigestOf(*plain));
}

TEST_F(DockerCliTest, SaveOfAnAbsentImageKeepsTheFile) {
  std::string path = dir_.join("out.tar.gz");
  auto digest = Save(base::Context(), "absent:1", path);
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(digest.error().message(),
            "docker save absent:1: exit status 1 (Error response from daemon: reference does not exist)");
  EXPECT_TRUE(dir_.read("out.tar.gz").has_value());
}

TEST_F(DockerCliTest, SaveIntoAFullDiskDoesNotHang) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  auto start = std::chrono::steady_clock::now();
  auto digest = Save(base::Context(), "random:1", "/dev/full");
  ASSERT_FALSE(digest.ok());
  EXPECT_NE(digest.error().message().find("no space left on device"), std::string::npos)
      << digest.error().message();
  EXPECT_TRUE(digest.error().message().starts_with("docker save random:1: ")) << digest.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(DockerCliTest, CancelKillsTheChild) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto digest = Save(ctx, "stall:1", dir_.join("out.tar.gz"));
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(digest.error().message(), "docker save stall:1: context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(DockerCliTest, UnwritableDestination) {
  auto digest = Save(base::Context(), "present:1", dir_.join("missing/out.tar.gz"));
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(digest.error().message(),
            "docker save present:1: open " + dir_.join("missing/out.tar.gz") + ": no such file or directory");
}

}  // namespace
}  // namespace zv::dockercli

namespace zv::dockercli {
namespace {

TEST_F(DockerCliTest, TheChildSeesTheEnvironmentButNotTheAPIToken) {
  dir_.write("bin/docker",
             "#!/bin/sh\nprintf '%s|%s' \"$DOCKER_HOST\" \"$ZV_TOKEN\" > \"$(dirname \"$0\")/env\"\n", 0755);
  ScopedEnv host("DOCKER_HOST", "unix:///tmp/x.sock");
  ScopedEnv token("ZV_TOKEN", "zv-api-token");
  ASSERT_TRUE(Pull(base::Context(), "ok:1").ok());
  EXPECT_EQ(dir_.read("bin/env"), "unix:///tmp/x.sock|");
}

}  // namespace
}  // namespace zv::dockercli
