// `zv update` replacing a copy of the built zv with the dev platform's newer release.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/e2e/platform_child.h"

#if defined(ZV_DEVPLATFORM_BINARY) && defined(ZV_FAKE_NEW_BINARY)

namespace zve2e {
namespace {

namespace fs = std::filesystem;

// A copy of zv in an install directory of its own, and a release archive that
// holds the newer build under the name "zv". The copy reports the build's own
// stamp (ZV_STAMP_VERSION), pinned or not.
struct Install {
  zvtest::TempDir dir;
  std::string bin = dir.join("bin/zv");
  std::string archive = dir.join("release/zv_linux_amd64.tar.gz");

  Install() {
    dir.mkdir("bin");
    dir.mkdir("stage");
    dir.mkdir("release");
    fs::copy_file(ZV_BINARY, bin);
    fs::copy_file(ZV_FAKE_NEW_BINARY, dir.join("stage/zv"));
    auto r = zvtest::RunProgram(
        "tar", zvtest::RunOptions().withArgs({"-czf", archive, "-C", dir.join("stage"), "zv"}));
    EXPECT_EQ(r.status, 0) << r.err;
  }
  std::string version() const {
    return zvtest::RunProgram(bin, zvtest::RunOptions().withArgs({"version"})).out;
  }
};

TEST(Update, ReplacesTheExecutableWithTheChannelsNewerBuild) {
  Install in;
  Platform p("", {}, {"--release", "dev:1.4.3-snapshot-abc1234:linux/amd64:" + in.archive});
  ASSERT_FALSE(p.url().empty());
  zvtest::TempDir home;
  // A planted project file must not redirect the update.
  home.write(".zv.yml", "endpoint: https://planted.example\n");
  auto r = zvtest::RunProgram(in.bin, zvOptions(p, home, {"update", "--channel", "dev"}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(std::string("Updating zv ") + ZV_STAMP_VERSION +
                       " \u2192 1.4.3-snapshot-abc1234 (dev channel)\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(in.version().find("1.4.3-snapshot-abc1234"), std::string::npos);
  for (const auto& req : p.requests()) EXPECT_EQ(req.tokenLabel, "") << req.target;  // no API token sent
}

TEST(Update, AFailureLeavesAWorkingExecutable) {
  Install in;
  Platform p;  // no release published
  zvtest::TempDir home;
  auto r = zvtest::RunProgram(in.bin, zvOptions(p, home, {"-U", "--channel", "dev"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("zv: ", 0), 0u) << r.err;
  EXPECT_NE(in.version().find(std::string("zv ") + ZV_STAMP_VERSION + " "), std::string::npos);
}

}  // namespace
}  // namespace zve2e

#endif
