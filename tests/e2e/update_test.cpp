// `zv update` replacing a copy of the built zv with the dev platform's newer release.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <functional>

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
  // Packs content as the release's zv instead of the newer build.
  void repack(const std::string& content) {
    std::ofstream(dir.join("stage/zv"), std::ios::binary | std::ios::trunc) << content;
    auto r = zvtest::RunProgram(
        "tar", zvtest::RunOptions().withArgs({"-czf", archive, "-C", dir.join("stage"), "zv"}));
    EXPECT_EQ(r.status, 0) << r.err;
  }
  std::vector<std::string> installDir() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.join("bin")))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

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

TEST(Update, ThePathAlwaysNamesAnExecutableAndAKilledRunsLeftoverIsCleared) {
  Install in;
  // What an update killed half way leaves behind.
  std::ofstream(in.dir.join("bin/.zv-update-0123456789abcdef"), std::ios::binary) << "half a binary";
  Platform p("", {}, {"--release", "dev:1.4.3-snapshot-abc1234:linux/amd64:" + in.archive});
  ASSERT_FALSE(p.url().empty());
  zvtest::TempDir home;
  std::atomic<bool> done{false};
  std::atomic<int> missing{0}, looks{0};
  std::thread watcher([&] {
    while (!done.load()) {
      struct stat st {};
      if (::stat(in.bin.c_str(), &st) != 0) ++missing;
      ++looks;
    }
  });
  auto r = zvtest::RunProgram(in.bin, zvOptions(p, home, {"update", "--channel", "dev"}));
  done = true;
  watcher.join();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(missing.load(), 0) << "of " << looks.load() << " looks";
  EXPECT_NE(in.version().find("1.4.3-snapshot-abc1234"), std::string::npos);
  EXPECT_EQ(in.installDir(), std::vector<std::string>{"zv"});
}

// A release whose checksum matches but whose zv could not run here.
struct HostileCase {
  const char* name;
  std::function<std::string()> member;
  std::string want;
};

class UpdateRefuses : public ::testing::TestWithParam<HostileCase> {};

TEST_P(UpdateRefuses, AMemberThatCannotRunAndKeepsTheOldBuild) {
  Install in;
  in.repack(GetParam().member());
  Platform p("", {}, {"--release", "dev:1.4.3-snapshot-abc1234:linux/amd64:" + in.archive});
  ASSERT_FALSE(p.url().empty());
  zvtest::TempDir home;
  auto r = zvtest::RunProgram(in.bin, zvOptions(p, home, {"update", "--channel", "dev"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zv: " + GetParam().want + "\n");
  EXPECT_NE(in.version().find("1.4.2-snapshot-0a1b2c3"), std::string::npos);
  EXPECT_EQ(in.installDir(), std::vector<std::string>{"zv"});
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateRefuses,
    ::testing::Values(
        HostileCase{"Empty", [] { return std::string(); },
                    "zv in the archive is empty \u2014 nothing was replaced"},
        HostileCase{"Script", [] { return std::string("#!/bin/sh\necho installed\n"); },
                    "the new zv is not an executable for linux/amd64: it is a script, not an ELF executable "
                    "\u2014 nothing was replaced"},
        HostileCase{
            "AnotherProcessor",
            [] {
              std::string b = readAll(ZV_FAKE_NEW_BINARY);
              b[18] = static_cast<char>(183);  // AArch64
              b[19] = 0;
              return b;
            },
            "the new zv is not an executable for linux/amd64: it is an ELF executable for AArch64 (machine "
            "183); this system runs x86-64 (machine 62) \u2014 nothing was replaced"},
        HostileCase{
            "ThirtyTwoBit",
            [] {
              std::string b = readAll(ZV_FAKE_NEW_BINARY);
              b[4] = 1;  // ELFCLASS32
              return b;
            },
            "the new zv is not an executable for linux/amd64: it is a 32-bit ELF file; this system runs "
            "64-bit ones \u2014 nothing was replaced"}),
    [](const auto& info) { return std::string(info.param.name); });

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
